// Process entry of qtu: the token path, command dispatch, "help" and "path".
#pragma once

int qtu_main(int argc, char **argv);
void print_help(const char *program_name);
void print_path();
