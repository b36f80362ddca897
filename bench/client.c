// SPDX-License-Identifier: LGPL-2.1-or-later
/* Times bus calls as a client sees them, for scripts/bench. Talks to the system bus that
 * DBUS_SYSTEM_BUS_ADDRESS names.
 *
 *   client [-u UID] calls N CASE...      N steps, each making one call of every case, the order rotated
 *                                        every step; prints each case's median and 99th percentile
 *   client [-p PID]... load MS CLIENTS CASE
 *                                        CLIENTS processes, each on its own connection, call CASE for MS
 *                                        milliseconds; prints their calls, calls per second, and the CPU
 *                                        time each PID spent meanwhile
 *   client start NAME PROGRAM [ARG]...   time from starting PROGRAM to NAME being owned
 *   client activate N NAME...            N rounds, the order of the names rotated every round: time from
 *                                        a GetAll to the unowned NAME, which the bus starts, to its reply;
 *                                        the service is stopped after each
 *
 * A CASE is DEST:KIND, KIND one of ping, get, getall, getall-touch:FILE (FILE gets a new modification
 * time before each call), set-locale (each call changes the locale), set-locale-same (names the locale
 * the last set-locale left), set-x11 (each call changes the layout), set-x11-convert (the same, and the
 * console follows), set-x11-user (set-x11 over a connection made as the UID of -u), set-environment (the
 * service manager's UnsetAndSetEnvironment with the locale set-locale last named, as the daemon calls
 * it after a write); or write:DIR, the floor of a settings write without the bus: create, write, fsync
 * and rename a file in DIR, then fsync DIR. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define OBJECT_PATH "/org/ondrel/locale1"
#define INTERFACE "org.ondrel.locale1"

/* Two settings to alternate between; the first is what scripts/bench puts in the sandbox. */
static const char* const locales[2][3] = {
    {"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8", NULL},
    {"LANG=en_GB.UTF-8", "LC_TIME=de_DE.UTF-8", NULL},
};
static const char* const layouts[2] = {"de", "fr"};
/* Pairs of their own for set-x11-convert: each of its calls changes the console keymap too (us, uk),
 * and every call of any set-x11 kind changes the X11 layout. */
static const char* const convert_layouts[2] = {"us", "gb"};
static const char locale_conf[] = "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n";
/* The locale variables the two settings leave unset, which the daemon unsets in the manager. */
static const char* const unset_variables[] = {
    "LANGUAGE",       "LC_CTYPE",          "LC_NUMERIC", "LC_COLLATE", "LC_MONETARY",
    "LC_MESSAGES",    "LC_PAPER",          "LC_NAME",    "LC_ADDRESS", "LC_TELEPHONE",
    "LC_MEASUREMENT", "LC_IDENTIFICATION", NULL};

enum kind {
    PING,
    GET,
    GET_ALL,
    GET_ALL_TOUCH,
    SET_LOCALE,
    SET_LOCALE_SAME,
    SET_X11,
    SET_X11_CONVERT,
    SET_X11_USER,
    SET_ENVIRONMENT,
    WRITE
};
static const char* const kind_names[] = {"ping",         "get",
                                         "getall",       "getall-touch",
                                         "set-locale",   "set-locale-same",
                                         "set-x11",      "set-x11-convert",
                                         "set-x11-user", "set-environment",
                                         "write"};

/* The connection of set-x11-user, made as another user (-u). */
static GDBusConnection* user_bus;

/* What the last writing call left in a destination, shared by all cases that go there. */
struct target {
    char* dest;
    int locale_phase;
    int x11_phase;
    int convert_phase;
};

struct bench_case {
    struct target* target;
    enum kind kind;
    char* arg;
    gint64* times;
    size_t n_times;
    char* error;
};

static struct target targets[16];
static size_t n_targets;

static gint64 now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (gint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static struct target* target_for(const char* dest) {
    for (size_t i = 0; i < n_targets; i++)
        if (g_str_equal(targets[i].dest, dest))
            return &targets[i];
    g_assert(n_targets < G_N_ELEMENTS(targets));
    targets[n_targets].dest = g_strdup(dest);
    return &targets[n_targets++];
}

static gboolean parse_case(const char* text, struct bench_case* c) {
    g_auto(GStrv) parts = g_strsplit(text, ":", 3);
    if (!parts[0] || !parts[1])
        return FALSE;
    const char* kind = parts[1];
    const char* arg = parts[2];
    if (g_str_equal(parts[0], "write")) {
        /* write:DIR has no destination. */
        kind = "write";
        arg = parts[1];
    } else {
        c->target = target_for(parts[0]);
    }
    for (size_t k = 0; k < G_N_ELEMENTS(kind_names); k++)
        if (g_str_equal(kind, kind_names[k])) {
            c->kind = (enum kind)k;
            c->arg = g_strdup(arg);
            return (c->kind == GET_ALL_TOUCH || c->kind == WRITE) == (arg != NULL);
        }
    return FALSE;
}

/* The floor of a settings write: what a durable atomic replacement cannot do without. */
static int write_file(const char* dir, GError** error) {
    g_autofree char* temp = g_build_filename(dir, ".bench-write-XXXXXX", NULL);
    g_autofree char* target = g_build_filename(dir, "bench-write.conf", NULL);
    int fd = mkostemp(temp, O_CLOEXEC);
    gboolean ok = fd >= 0 && write(fd, locale_conf, sizeof locale_conf - 1) == sizeof locale_conf - 1 &&
                  fsync(fd) == 0 && rename(temp, target) == 0;
    if (fd >= 0)
        close(fd);
    int dir_fd = ok ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = dir_fd >= 0 && fsync(dir_fd) == 0;
    if (dir_fd >= 0)
        close(dir_fd);
    if (!ok) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s: %s", temp, g_strerror(errno));
        return -1;
    }
    return 0;
}

static int touch_file(const char* path, GError** error) {
    static gint64 stamp;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + stamp / 1000000000, stamp % 1000000000}};
    stamp += 1000;
    if (utimensat(AT_FDCWD, path, times, 0) < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s: %s", path, g_strerror(errno));
        return -1;
    }
    return 0;
}

static int call_object(GDBusConnection* bus, const char* dest, const char* path, const char* interface,
                       const char* method, GVariant* args, GError** error) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, dest, path, interface, method, args, NULL,
                                                            G_DBUS_CALL_FLAGS_NONE, 30000, NULL, error);
    return reply ? 0 : -1;
}

static int call(GDBusConnection* bus, const char* dest, const char* interface, const char* method,
                GVariant* args, GError** error) {
    return call_object(bus, dest, OBJECT_PATH, interface, method, args, error);
}

static int run_case(GDBusConnection* bus, struct bench_case* c, GError** error) {
    struct target* t = c->target;
    switch (c->kind) {
        case PING:
            return call(bus, t->dest, "org.freedesktop.DBus.Peer", "Ping", NULL, error);
        case GET:
            return call(bus, t->dest, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", INTERFACE, "Locale"), error);
        case GET_ALL_TOUCH:
            if (touch_file(c->arg, error) < 0)
                return -1;
            /* fall through */
        case GET_ALL:
            return call(bus, t->dest, "org.freedesktop.DBus.Properties", "GetAll",
                        g_variant_new("(s)", INTERFACE), error);
        case SET_LOCALE:
            t->locale_phase ^= 1;
            /* fall through */
        case SET_LOCALE_SAME:
            return call(bus, t->dest, INTERFACE, "SetLocale",
                        g_variant_new("(^asb)", locales[t->locale_phase], FALSE), error);
        case SET_X11:
        case SET_X11_CONVERT:
        case SET_X11_USER: {
            gboolean convert = c->kind == SET_X11_CONVERT;
            int* phase = convert ? &t->convert_phase : &t->x11_phase;
            *phase ^= 1;
            return call(c->kind == SET_X11_USER ? user_bus : bus, t->dest, INTERFACE, "SetX11Keyboard",
                        g_variant_new("(ssssbb)", (convert ? convert_layouts : layouts)[*phase], "pc105",
                                      convert ? "" : "nodeadkeys", "compose:ralt", convert, FALSE),
                        error);
        }
        case SET_ENVIRONMENT:
            return call_object(bus, t->dest, "/org/ondrel/velkor1", "org.ondrel.velkor1.Manager",
                               "UnsetAndSetEnvironment",
                               g_variant_new("(^as^as)", unset_variables, locales[t->locale_phase]), error);
        case WRITE:
            return write_file(c->arg, error);
    }
    g_assert_not_reached();
}

static GDBusConnection* connect_bus(void) {
    g_autoptr(GError) error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        g_printerr("client: %s\n", error->message);
        exit(EXIT_FAILURE);
    }
    return bus;
}

static int compare_times(const void* a, const void* b) {
    gint64 x = *(const gint64*)a, y = *(const gint64*)b;
    return (x > y) - (x < y);
}

/* CPU time of the whole process, all its threads, in ns: the scheduler's own count, not clock ticks. */
static gint64 cpu_ns(int pid) {
    g_autofree char* dir = g_strdup_printf("/proc/%d/task", pid);
    g_autoptr(GDir) tasks = g_dir_open(dir, 0, NULL);
    if (!tasks)
        return -1;
    gint64 total = 0;
    for (const char* task; (task = g_dir_read_name(tasks));) {
        g_autofree char* path = g_strdup_printf("%s/%s/schedstat", dir, task);
        g_autofree char* text = NULL;
        if (g_file_get_contents(path, &text, NULL, NULL))
            total += g_ascii_strtoll(text, NULL, 10);
    }
    return total;
}

/* A connection whose peer credentials are UID's: made with that effective uid, which is then given back. */
static GDBusConnection* connect_bus_as(uid_t uid) {
    uid_t was = geteuid();
    if (seteuid(uid) < 0) {
        g_printerr("client: cannot become uid %u: %s\n", (unsigned)uid, g_strerror(errno));
        exit(EXIT_FAILURE);
    }
    g_autoptr(GError) error = NULL;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(address,
                                                         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                                         NULL, NULL, &error)
                : NULL;
    if (seteuid(was) < 0 || !bus) {
        g_printerr("client: %s\n", error ? error->message : g_strerror(errno));
        exit(EXIT_FAILURE);
    }
    return bus;
}

static int run_calls(size_t steps, struct bench_case* cases, size_t n_cases, long user) {
    g_autoptr(GDBusConnection) bus = connect_bus();
    if (user >= 0)
        user_bus = connect_bus_as((uid_t)user);
    for (size_t j = 0; j < n_cases; j++)
        cases[j].times = g_new(gint64, steps);

    for (size_t step = 0; step < steps; step++)
        for (size_t j = 0; j < n_cases; j++) {
            struct bench_case* c = &cases[(step + j) % n_cases];
            if (c->error)
                continue;
            g_autoptr(GError) error = NULL;
            gint64 start = now_ns();
            if (run_case(bus, c, &error) < 0) {
                c->error = g_dbus_error_is_remote_error(error) ? g_dbus_error_get_remote_error(error)
                                                               : g_strdup(error->message);
                continue;
            }
            c->times[c->n_times++] = now_ns() - start;
        }

    for (size_t j = 0; j < n_cases; j++) {
        struct bench_case* c = &cases[j];
        if (c->error) {
            printf("case %zu error %s\n", j, c->error);
            continue;
        }
        qsort(c->times, c->n_times, sizeof c->times[0], compare_times);
        printf("case %zu p50 %" G_GINT64_FORMAT " p99 %" G_GINT64_FORMAT "\n", j, c->times[c->n_times / 2],
               c->times[c->n_times * 99 / 100]);
    }
    return EXIT_SUCCESS;
}

/* Each child connects, says so, waits for the start, calls until the time is up and reports its count. */
static int run_load(gint64 duration_ms, size_t clients, struct bench_case* c, const int* pids,
                    size_t n_pids) {
    int ready[2], go[2], counts[2];
    if (pipe(ready) < 0 || pipe(go) < 0 || pipe(counts) < 0)
        return EXIT_FAILURE;
    for (size_t i = 0; i < clients; i++) {
        pid_t pid = fork();
        if (pid < 0)
            return EXIT_FAILURE;
        if (pid > 0)
            continue;
        GDBusConnection* bus = connect_bus();
        char byte = 0;
        gint64 start = 0;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &start, sizeof start) != sizeof start)
            _exit(EXIT_FAILURE);
        guint64 n = 0;
        for (; now_ns() - start < duration_ms * 1000000; n++) {
            g_autoptr(GError) error = NULL;
            if (run_case(bus, c, &error) < 0) {
                g_printerr("client: %s\n", error->message);
                _exit(EXIT_FAILURE);
            }
        }
        _exit(write(counts[1], &n, sizeof n) == sizeof n ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    char byte;
    for (size_t i = 0; i < clients; i++)
        if (read(ready[0], &byte, 1) != 1)
            return EXIT_FAILURE;
    gint64 cpu_before[16];
    for (size_t i = 0; i < n_pids; i++)
        cpu_before[i] = cpu_ns(pids[i]);
    gint64 start = now_ns();
    for (size_t i = 0; i < clients; i++)
        if (write(go[1], &start, sizeof start) != sizeof start)
            return EXIT_FAILURE;
    int failed = 0, status;
    while (wait(&status) > 0)
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    gint64 elapsed = now_ns() - start;
    for (size_t i = 0; i < n_pids; i++) {
        gint64 after = cpu_ns(pids[i]);
        /* A process that is gone has no figure: its pid may be another's by now. */
        if (cpu_before[i] < 0 || after < 0) {
            g_printerr("client: no CPU time of pid %d\n", pids[i]);
            return EXIT_FAILURE;
        }
        printf("cpu %d %" G_GINT64_FORMAT "\n", pids[i], after - cpu_before[i]);
    }
    guint64 total = 0, n;
    for (size_t i = 0; i < clients; i++)
        if (failed || read(counts[0], &n, sizeof n) != sizeof n)
            return EXIT_FAILURE;
        else
            total += n;
    printf("calls %" G_GUINT64_FORMAT " per_s %.0f\n", total, (double)total * 1e9 / (double)elapsed);
    return EXIT_SUCCESS;
}

static void on_name_owner_changed(GDBusConnection* bus, const char* sender, const char* path,
                                  const char* interface, const char* member, GVariant* args,
                                  gpointer userdata) {
    const char* new_owner = NULL;
    g_variant_get(args, "(&s&s&s)", NULL, NULL, &new_owner);
    if (*new_owner)
        *(gint64*)userdata = now_ns();
}

static gboolean keep_waiting(gpointer userdata) {
    return G_SOURCE_CONTINUE;
}

static int run_start(const char* name, char** argv) {
    g_autoptr(GDBusConnection) bus = connect_bus();
    gint64 owned = 0;
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", name,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &owned, NULL);
    /* The bus answers in order: once this returns, the match above is in place. */
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId", NULL, NULL,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!id) {
        g_printerr("client: %s\n", error->message);
        return EXIT_FAILURE;
    }

    gint64 start = now_ns();
    pid_t pid = fork();
    if (pid < 0)
        return EXIT_FAILURE;
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    /* Wakes the loop now and then to see whether the program is still there. */
    guint tick = g_timeout_add(20, keep_waiting, NULL);
    int status = 0;
    while (owned == 0 && waitpid(pid, &status, WNOHANG) == 0)
        g_main_context_iteration(NULL, TRUE);
    g_source_remove(tick);
    if (owned == 0) {
        g_printerr("client: %s exited before owning %s\n", argv[0], name);
        return EXIT_FAILURE;
    }
    printf("start %" G_GINT64_FORMAT "\n", owned - start);
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return EXIT_SUCCESS;
}

struct owner_wait {
    const char* name;
    gboolean released;
};

static void on_owner_released(GDBusConnection* bus, const char* sender, const char* path,
                              const char* interface, const char* member, GVariant* args, gpointer userdata) {
    struct owner_wait* w = userdata;
    const char* name = NULL;
    const char* new_owner = NULL;
    g_variant_get(args, "(&s&s&s)", &name, NULL, &new_owner);
    if (g_str_equal(name, w->name) && !*new_owner)
        w->released = TRUE;
}

/* Stops the owner of NAME and waits until the bus has seen it go, so that the next call starts it again. */
static int stop_owner(GDBusConnection* bus, const char* name, GError** error) {
    struct owner_wait w = {name, FALSE};
    guint id = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                  "NameOwnerChanged", "/org/freedesktop/DBus", name,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_owner_released, &w, NULL);
    g_autoptr(GVariant) pid = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);
    guint32 p = 0;
    if (pid)
        g_variant_get(pid, "(u)", &p);
    if (pid && kill((pid_t)p, SIGTERM) < 0)
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "kill %u: %s", p, g_strerror(errno));
    while (pid && !*error && !w.released)
        g_main_context_iteration(NULL, TRUE);
    g_dbus_connection_signal_unsubscribe(bus, id);
    return *error ? -1 : 0;
}

static int run_activate(size_t rounds, char** names, size_t n_names) {
    g_autoptr(GDBusConnection) bus = connect_bus();
    for (size_t round = 0; round < rounds; round++)
        for (size_t j = 0; j < n_names; j++) {
            const char* name = names[(round + j) % n_names];
            g_autoptr(GError) error = NULL;
            gint64 start = now_ns();
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                bus, name, OBJECT_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                g_variant_new("(s)", INTERFACE), NULL, G_DBUS_CALL_FLAGS_NONE, 30000, NULL, &error);
            gint64 elapsed = now_ns() - start;
            if (!reply || stop_owner(bus, name, &error) < 0) {
                g_printerr("client: %s: %s\n", name, error->message);
                return EXIT_FAILURE;
            }
            printf("activate %s %" G_GINT64_FORMAT "\n", name, elapsed);
        }
    return EXIT_SUCCESS;
}

static int usage(void) {
    g_printerr(
        "usage: client [-u UID] calls N CASE... | [-p PID]... load MS CLIENTS CASE | "
        "start NAME PROGRAM [ARG]... | activate N NAME...\n");
    return 2;
}

int main(int argc, char* argv[]) {
    int pids[16];
    size_t n_pids = 0;
    long user = -1;
    int i = 1;
    for (; i + 1 < argc && (g_str_equal(argv[i], "-p") || g_str_equal(argv[i], "-u")); i += 2)
        if (argv[i][1] == 'u')
            user = atol(argv[i + 1]);
        else if (n_pids < G_N_ELEMENTS(pids))
            pids[n_pids++] = atoi(argv[i + 1]);
    if (i >= argc)
        return usage();
    const char* mode = argv[i++];

    if (g_str_equal(mode, "start") && argc - i >= 2)
        return run_start(argv[i], argv + i + 1);
    if (g_str_equal(mode, "activate") && argc - i >= 2)
        return run_activate(strtoull(argv[i], NULL, 10), argv + i + 1, (size_t)(argc - i - 1));

    size_t first_case = g_str_equal(mode, "load") ? 2 : 1;
    if (argc - i <= (int)first_case)
        return usage();
    size_t count = strtoull(argv[i], NULL, 10);
    size_t n_cases = (size_t)argc - (size_t)i - first_case;
    g_autofree struct bench_case* cases = g_new0(struct bench_case, n_cases);
    for (size_t j = 0; j < n_cases; j++) {
        if (!parse_case(argv[(size_t)i + first_case + j], &cases[j])) {
            g_printerr("client: bad case %s\n", argv[(size_t)i + first_case + j]);
            return usage();
        }
    }
    if (g_str_equal(mode, "calls"))
        return run_calls(count, cases, n_cases, user);
    if (g_str_equal(mode, "load") && n_cases == 1)
        return run_load((gint64)count, strtoull(argv[i + 1], NULL, 10), &cases[0], pids, n_pids);
    return usage();
}
