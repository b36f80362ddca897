// vernatool: reads and changes the system locale and keyboard settings through velkor-vernad.

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config.h"
#include "vernatool.h"

namespace {

constexpr int EXIT_USAGE = 2;

struct CommandEntry {
    const char* name;
    size_t min_args;
    size_t max_args;
    ToolCommand run;
};

constexpr CommandEntry commands[] = {
    {"status", 0, 0, command_status},
    {"set-locale", 1, SIZE_MAX, command_set_locale},
    {"set-keymap", 1, 2, command_set_keymap},
    {"set-x11-keymap", 1, 4, command_set_x11_keymap},
    {"list-locales", 0, 0, command_list_locales},
    {"list-keymaps", 0, 0, command_list_keymaps},
    {"list-x11-keymap-models", 0, 0, command_list_x11_models},
    {"list-x11-keymap-layouts", 0, 0, command_list_x11_layouts},
    {"list-x11-keymap-variants", 0, 1, command_list_x11_variants},
    {"list-x11-keymap-options", 0, 0, command_list_x11_options},
};

void print_help() {
    printf(
        "vernatool [OPTIONS...] COMMAND ...\n"
        "\n"
        "Query or change the system locale and keyboard settings.\n"
        "\n"
        "Commands:\n"
        "  status                   Show the current settings (the default)\n"
        "  set-locale LOCALE...     Set the system locale: a name for LANG, or VARIABLE=LOCALE...\n"
        "  set-keymap MAP [TOGGLE]  Set the console keymap (and the X11 keyboard to match)\n"
        "  set-x11-keymap LAYOUT [MODEL [VARIANT [OPTIONS]]]\n"
        "                           Set the X11 keyboard (and the console keymap to match)\n"
        "  list-locales             List the installed locales\n"
        "  list-keymaps             List the installed console keymaps\n"
        "  list-x11-keymap-models   List the X11 keyboard models\n"
        "  list-x11-keymap-layouts  List the X11 keyboard layouts\n"
        "  list-x11-keymap-variants [LAYOUT]\n"
        "                           List the X11 keyboard variants (of one layout)\n"
        "  list-x11-keymap-options  List the X11 keyboard options\n"
        "\n"
        "Options:\n"
        "  -h --help                Show this help\n"
        "     --version             Show the version\n"
        "     --no-ask-password     Do not ask for a password to authorize a change\n"
        "     --no-convert          Do not derive the other keyboard setting from the one set\n"
        "     --json                Print status as a JSON object\n"
        "     --no-pager            Do not pipe lists into a pager\n"
        "\n"
        "See vernatool(1) for details.\n");
}

int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int usage_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("vernatool: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputs("\nTry 'vernatool --help' for more information.\n", stderr);
    return EXIT_USAGE;
}

enum {
    ARG_VERSION = 0x100,
    ARG_NO_ASK_PASSWORD,
    ARG_NO_CONVERT,
    ARG_JSON,
    ARG_NO_PAGER,
};

// > 0: go on, 0: done (exit 0), < 0: a usage error already reported (exit 2).
int parse_argv(int argc, char* argv[], ToolOptions& options) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, ARG_VERSION},
        {"no-ask-password", no_argument, nullptr, ARG_NO_ASK_PASSWORD},
        {"no-convert", no_argument, nullptr, ARG_NO_CONVERT},
        {"json", no_argument, nullptr, ARG_JSON},
        {"no-pager", no_argument, nullptr, ARG_NO_PAGER},
        {},
    };
    // getopt's own messages would not end with our hint.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", long_options, nullptr)) >= 0) {
        switch (c) {
            case 'h':
                print_help();
                return 0;
            case ARG_VERSION:
                printf("vernatool %s\n", PACKAGE_VERSION);
                return 0;
            case ARG_NO_ASK_PASSWORD:
                options.ask_password = false;
                break;
            case ARG_NO_CONVERT:
                options.convert = false;
                break;
            case ARG_JSON:
                options.json = true;
                break;
            case ARG_NO_PAGER:
                options.pager = false;
                break;
            default:
                // getopt leaves optopt 0 for an unknown long option, and sets it to the value of a known
                // one given "=value"; only an unknown short option leaves its letter there.
                if (optopt != 0 && optopt != 'h' && optopt < ARG_VERSION)
                    usage_error("unknown option -%c", optopt);
                else
                    usage_error("unknown option %s", argv[optind - 1]);
                return -1;
        }
    }
    return 1;
}

}  // namespace

int tool_fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    return EXIT_FAILURE;
}

int main(int argc, char* argv[]) {
    ToolOptions options;
    int r = parse_argv(argc, argv, options);
    if (r <= 0)
        return r == 0 ? EXIT_SUCCESS : EXIT_USAGE;

    std::string_view name = optind < argc ? argv[optind] : "status";
    const CommandEntry* command = nullptr;
    for (const CommandEntry& c : commands)
        if (name == c.name)
            command = &c;
    if (!command)
        return usage_error("unknown command \"%s\"", argv[optind]);

    std::vector<std::string> args;
    for (int i = optind + 1; i < argc; i++)
        args.emplace_back(argv[i]);
    if (args.size() < command->min_args)
        return usage_error("missing argument for %s", command->name);
    if (args.size() > command->max_args)
        return usage_error("too many arguments for %s", command->name);
    if (options.json && command->run != command_status)
        return usage_error("--json goes only with status");
    return command->run(args, options);
}
