"""A fresh token path with an empty targets directory, for tests that run
the built qtu themselves."""

import os
import stat
import subprocess
import tempfile


class TokenPath:
    """Used as a context: the token path is made on entry and removed on
    exit. qtu runs the program given, or another one by its binary."""

    def __init__(self, qtu, prefix="qtu-", timeout=60):
        self.program = qtu
        self.prefix = prefix
        self.timeout = timeout

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory(prefix=self.prefix)
        self.path = self.dir.name
        self.targets = os.path.join(self.path, "targets")
        os.mkdir(self.targets)
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.path)
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()

    def qtu(self, *words, umask=None, user=None, prefix=(), binary=None, **kwargs):
        """The command run to its end, its output captured; under umask,
        as user (groups dropped) and behind the prefix words when given."""
        def preexec():
            if umask is not None:
                os.umask(umask)
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        return subprocess.run([*prefix, binary or self.program, *words], env=self.env,
                              capture_output=True, timeout=self.timeout, preexec_fn=preexec,
                              **kwargs)

    def read(self, name):
        with open(os.path.join(self.targets, name), "rb") as f:
            return f.read()

    def mode(self, name):
        return stat.S_IMODE(os.stat(os.path.join(self.targets, name)).st_mode)

    def names(self):
        return sorted(os.listdir(self.targets))
