// Process entry of qtu: the token path, command dispatch, "help" and "path".
#include "qtu.h"

#include "commands.h"
#include "secret_pages.h"
#include "store.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

// Writes the whole command summary to stdout. The name comes from argv[0], or "qtu" when there is
// none, and is only ever printed through %s, so a percent sign in it is not read as a format.
void print_help(const char *program_name) {
    const char *p = program_name;
    printf("Quillmere Token Utility (qtu)\n");
    printf("This tool can be used to generate and process Credit Tokens for use with the Quillmere "
           "Protocol.\n\n");
    printf("Warning: This tool lets you do insecure or broken things! Be careful with it.\n");
    printf("qtu is still under development! Do not assume it is secure or complete yet.\n");
    printf(
        "In particular, note that keys and tokens are currently stored unencrypted on-disk.\n\n");
    printf("%s help - display this help\n", p);
    printf("%s path - display your token path\n", p);
    // This text names the program twice, so p is passed twice.
    printf("%s list - list available targets - use \"%s list verbose\" to also display format "
           "specifiers and paths to target files\n",
           p, p);
    printf("%s keygen [targ] - create a new target [targ] using the default token format (128/256) "
           "and the system true randomness source\n",
           p);
    printf("%s keygen [targ] [tfs] - create a new target[targ] using token format [tfs] and the "
           "system true randomness source\n",
           p);
    printf("%s keygen [targ] [tfs] [ikm] - create a new target [targ] using token format specifier "
           "[tfs] and 32-byte hexadecimal seed [ikm]\n",
           p);
    printf("%s info [targ] - dump all available target information for target [targ], including "
           "keys\n",
           p);
    printf("%s strip [targin] [targout] - duplicate target [targin] as [targout], removing Secret "
           "Key (for distribution as a Public-Key-only target)\n",
           p);
    printf("%s ireq [targ] - interactively generate a Token Request Code for target [targ] using a "
           "random Token ID and Blinding Factor\n",
           p);
    printf("%s ireq [targ] [id] - interactively generate a Token Request Code for target [targ] "
           "using a set Token ID [id] and a random Blinding Factor\n",
           p);
    printf("%s ireq [targ] [id] [factor] - interactively generate a Token Request Code for target "
           "[targ] using a set Token ID [id] and Blinding Factor [factor]\n",
           p);
    printf("%s sign [targ] [req] - generate a signature for Token Request Code [req], on target "
           "[targ]\n",
           p);
    printf("%s bsign [targ] - bulk-sign token requests, accepting Token Request Codes on stdin and "
           "outputting signatures to stdout\n",
           p);
    printf("%s verify [targ] [token] - verify token [token] against target [targ], as base64 - "
           "returns 0 on verified\n",
           p);
    printf("%s bverify [targ] - bulk-verify tokens against target [targ], accepting base64 tokens "
           "on stdin and outputting 0 (verified) or 1 to stdout\n",
           p);
    printf("%s inspect [targ] [token] - inpect a token [token] for target [targ], to see its token "
           "ID and signature\n",
           p);
    printf("%s shorten [targ] [token] - shorten a token [token] for target [targ], generating a "
           "symmetrically-verifiable short token\n",
           p);
}

void print_path() {
    // token_path cannot be null here: qtu_main exits before dispatch when the variable is unset.
    printf("Token Path (from QUILLMERE_TOKEN_PATH environment variable): %s\n", token_path);
}

// keygen's IKM, ireq's Token ID and Blinding Factor.
static bool carries_secret(const char *word, int index) {
    // index counts from the word after the command, so the target name is 0. In "qtu keygen t
    // 128/256 SEED" the seed is argv[4], which is index 2; the target and the format stay readable
    // in the argument area.
    if (strcmp(word, "keygen") == 0)
        return index == 2;
    if (strcmp(word, "ireq") == 0)
        return index == 1 || index == 2;
    return false;
}

// Any local user can read a process's arguments in /proc/<pid>/cmdline for
// as long as it runs. The secret ones are moved into secret pages before
// the command parses them, and their characters in the argument area are
// overwritten with zero bytes. 0, or 1 after saying that no memory could be
// had for them.
static int hide_secret_arguments(const char *word, int nargs, char **args, secret_pages *copies) {
    // The first pass only adds up sizes, because secret_pages_take releases whatever the owner
    // already holds: a second call for a second secret would wipe the first. For "ireq t ab cdef"
    // the sum is 3 + 5 = 8 bytes, terminators included.
    size_t bytes = 0;
    for (int i = 0; i < nargs; ++i)
        if (carries_secret(word, i))
            bytes += strlen(args[i]) + 1;
    // Most commands end here. Asking for zero bytes would make mmap fail and be reported as lack
    // of memory.
    if (bytes == 0)
        return 0;
    char *copy = secret_pages_take<char>(copies, bytes);
    // No argument has been changed yet, and the caller ends without running the command.
    if (copy == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    // The second pass must pick the same arguments as the first, since the block has exactly the
    // room that was counted.
    for (int i = 0; i < nargs; ++i) {
        if (!carries_secret(word, i))
            continue;
        // Measured before the wipe, after which strlen would give 0.
        const size_t length = strlen(args[i]);
        memcpy(copy, args[i], length + 1);
        explicit_bzero(args[i], length);
        // This changes the argv array itself, so the command later finds the copy at the usual
        // index.
        args[i] = copy;
        copy += length + 1;
    }
    return 0;
}

// Compares the word exactly, case included, and passes the remaining arguments on unchecked. The
// value returned becomes the exit status unless writing the output fails.
static int dispatch(const char *program, const char *word, int nargs, char **args) {
    if (strcmp(word, "help") == 0) {
        print_help(program);
        return 0;
    }
    if (strcmp(word, "path") == 0) {
        print_path();
        return 0;
    }
    if (strcmp(word, "list") == 0)
        return run_list(program, nargs, args);
    if (strcmp(word, "keygen") == 0)
        return run_keygen(program, nargs, args);
    if (strcmp(word, "info") == 0)
        return run_info(program, nargs, args);
    if (strcmp(word, "strip") == 0)
        return run_strip(program, nargs, args);
    if (strcmp(word, "ireq") == 0)
        return run_ireq(program, nargs, args);
    if (strcmp(word, "sign") == 0)
        return run_sign(program, nargs, args);
    if (strcmp(word, "bsign") == 0)
        return run_bsign(program, nargs, args);
    if (strcmp(word, "verify") == 0)
        return run_verify(program, nargs, args);
    if (strcmp(word, "bverify") == 0)
        return run_bverify(program, nargs, args);
    if (strcmp(word, "inspect") == 0)
        return run_inspect(program, nargs, args);
    // Unknown words, "shorten" among them, end silently.
    return 0;
}

int qtu_main(int argc, char **argv) {
    // Before any key is loaded or any randomness drawn: a core dump or a
    // debugger attached by another user must find no secret in this process.
    prctl(PR_SET_DUMPABLE, 0);
    // Must be set before dispatch, because the store builds its paths from this pointer. The text
    // stays in the environment and is not copied.
    token_path = getenv("QUILLMERE_TOKEN_PATH");
    // This comes before the command word is looked at, so even "help" needs the variable.
    if (token_path == nullptr) {
        fprintf(stderr, "The environment variable QUILLMERE_TOKEN_PATH does not exist! Please set "
                        "it before using qtu.\n");
        exit(1);
    }
    // A process can be started with an empty argument list, where argv[0] is null.
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "qtu";
    if (argc < 2) {
        fprintf(stderr, "Provide at least one argument. Try \"%s help\" for more information.\n",
                program);
        return 1;
    }
    // Declared here and not in the helper, so that the copies outlive the command that reads them;
    // the destructor wipes and unmaps them on return.
    secret_pages secret_arguments;
    // argc is at least 2 here, so the count cannot be negative: "qtu list" gives 0 and "qtu info
    // t" gives 1.
    if (hide_secret_arguments(argv[1], argc - 2, argv + 2, &secret_arguments) != 0)
        return 1;
    int status = dispatch(program, argv[1], argc - 2, argv + 2);
    // A result that never reached standard output is no success.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // A status the command already set to nonzero is kept, with no second message. Only a 0
        // turns into 1, for example when stdout goes to a full disk.
        if (status == 0) {
            fprintf(stderr, "%s", QTU_WRITE_FAILED);
            status = 1;
        }
    }
    return status;
}
