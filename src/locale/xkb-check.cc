// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xkb-check.h"

#include <dlfcn.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "file-stamp.h"
#include "fileio.h"
#include "glib-ptr.h"
#include "log.h"
#include "string-util.h"

namespace {

using DlHandle = std::unique_ptr<void, Deleter<dlclose>>;

// Every message of the library is ours at debug level, whatever level the library gives it.
void log_xkb(struct xkb_context*, enum xkb_log_level, const char* format, va_list args) noexcept {
    if (log_get_max_level() < LOG_DEBUG)
        return;
    try {
        std::string f = std::string{"libxkbcommon: "} + format;
        // The library ends its lines itself; each record gets its line end from the logger.
        if (f.ends_with('\n'))
            f.pop_back();
        log_internalv(LOG_DEBUG, 0, SourceLocation::current(), f.c_str(), args);
    } catch (const std::bad_alloc&) {
        // Called from C: nothing may be thrown through the library.
    }
}

// Where xkb-data installs the rules and the keymap components.
constexpr const char* XKB_SYSTEM_DIRECTORY = "/usr/share/X11/xkb";

template <typename F>
bool lookup(void* dl, const char* name, F& f) {
    f = reinterpret_cast<F>(dlvsym(dl, name, "V_0.5.0"));
    return f != nullptr;
}

// The library as we use it: looked up once and kept, since loading it again for each check costs
// more than the check (the loader searches its cache and maps and relocates the library every time).
// The header gives the types only; the library is never linked, so a daemon that only serves
// properties never maps it, and a missing one only makes keyboard changes unsupported.
struct XkbLibrary {
    DlHandle dl;
    decltype(&xkb_context_new) context_new = nullptr;
    decltype(&xkb_context_unref) context_unref = nullptr;
    decltype(&xkb_context_set_log_fn) context_set_log_fn = nullptr;
    decltype(&xkb_keymap_new_from_names) keymap_new_from_names = nullptr;
    decltype(&xkb_keymap_unref) keymap_unref = nullptr;
    decltype(&xkb_context_include_path_append) include_path_append = nullptr;
};

// nullptr without a usable library; tried again at the next check, so a library installed later is
// found.
const XkbLibrary* xkb_library() {
    static std::optional<XkbLibrary> loaded;
    if (loaded)
        return &*loaded;
    XkbLibrary l{DlHandle{dlopen("libxkbcommon.so.0", RTLD_LAZY)}};
    if (!l.dl)
        return nullptr;
    void* dl = l.dl.get();
    if (!lookup(dl, "xkb_context_new", l.context_new) || !lookup(dl, "xkb_context_unref", l.context_unref) ||
        !lookup(dl, "xkb_context_set_log_fn", l.context_set_log_fn) ||
        !lookup(dl, "xkb_keymap_new_from_names", l.keymap_new_from_names) ||
        !lookup(dl, "xkb_keymap_unref", l.keymap_unref) ||
        !lookup(dl, "xkb_context_include_path_append", l.include_path_append))
        return nullptr;
    loaded = std::move(l);
    return &*loaded;
}

// The lists as last read, with the states of both files then: some 100 kB to parse, which a stream of
// calls would otherwise pay for each time.
struct RememberedRules {
    PathStamp lst, extras;
    // false: read again next time all the same, as a change in the same clock tick would not show.
    bool settled;
    XkbRules rules;
};
std::optional<RememberedRules> remembered_rules;
unsigned rules_reads = 0;

// The lists, read again only when either file has changed since.
int rules_get(const XkbRules*& rules, std::string& failed) {
    // Before the read: a change while we read shows as a new state the next time.
    PathStamp lst, extras;
    for (auto [path, state] :
         {std::pair{xkb_rules_path(), &lst}, std::pair{xkb_rules_extras_path(), &extras}}) {
        int r = path_stamp_get(path, *state);
        if (r < 0) {
            failed = path;
            return r;
        }
    }
    if (!remembered_rules || !remembered_rules->settled || remembered_rules->lst != lst ||
        remembered_rules->extras != extras) {
        remembered_rules.reset();
        rules_reads++;
        XkbRules fresh;
        int r = xkb_rules_read(fresh, failed);
        if (r < 0)
            return r;
        remembered_rules = RememberedRules{lst, extras, path_stamp_settled(lst) && path_stamp_settled(extras),
                                           std::move(fresh)};
    }
    rules = &remembered_rules->rules;
    return 0;
}

}  // namespace

unsigned xkb_rules_reads() {
    return rules_reads;
}

// libxkbcommon ignores a model, variant or option it does not know, and the file would keep it.
bool x11_names_find_unknown(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                            const std::optional<std::string>& variant,
                            const std::optional<std::string>& options, XkbUnknownName& unknown) {
    const XkbRules* found = nullptr;
    std::string failed;
    int r = rules_get(found, failed);
    if (r < 0) {
        log_debug_errno(r, "Cannot read %s, leaving X11 names to the compile check: %s", failed.c_str(),
                        file_error_text(r));
        return false;
    }
    // Without the rarer names, rare but valid ones would be refused.
    if (!found->has_extras) {
        log_debug("No %s, leaving X11 names to the compile check.", xkb_rules_extras_path().c_str());
        return false;
    }
    return xkb_rules_find_unknown(*found, layout.value_or(""), model.value_or(""), variant.value_or(""),
                                  options.value_or(""), unknown);
}

int verify_x11_keymap(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                      const std::optional<std::string>& variant, const std::optional<std::string>& options) {
    const XkbLibrary* xkb = xkb_library();
    if (!xkb)
        return -EOPNOTSUPP;

    // The default include paths come from the environment and the home directory ($XKB_CONFIG_ROOT,
    // $XDG_CONFIG_HOME, $HOME): files that whoever started us may have written. Only the system's XKB
    // data counts. A context per check: one kept would keep every name any caller sent.
    constexpr auto flags =
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_ENVIRONMENT_NAMES | XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    std::unique_ptr<xkb_context, decltype(xkb->context_unref)> context{xkb->context_new(flags),
                                                                       xkb->context_unref};
    if (!context)
        return -ENOMEM;
    xkb->context_set_log_fn(context.get(), log_xkb);
    // Without that directory nothing compiles, which the compile below reports.
    (void)xkb->include_path_append(context.get(), XKB_SYSTEM_DIRECTORY);

    auto name = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    const xkb_rule_names names = {
        .rules = nullptr,
        .model = name(model),
        .layout = name(layout),
        .variant = name(variant),
        .options = name(options),
    };
    std::unique_ptr<xkb_keymap, decltype(xkb->keymap_unref)> keymap{
        xkb->keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb->keymap_unref};
    return keymap ? 0 : -EINVAL;
}

std::optional<int> keymap_cache_find(KeymapCache& cache, const XkbNames& names) {
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
        if (it->names == names) {
            std::rotate(cache.entries.begin(), it, it + 1);
            return cache.entries.front().result;
        }
    return std::nullopt;
}

int keymap_cache_compile(KeymapCache& cache, const XkbNames& names) {
    cache.compiles++;
    log_debug("Compiling XKB keymap ('%s' / '%s' / '%s' / '%s')", strtrunc(strempty(names.model)).c_str(),
              strtrunc(strempty(names.layout)).c_str(), strtrunc(strempty(names.variant)).c_str(),
              strtrunc(strempty(names.options)).c_str());
    int r = verify_x11_keymap(names.model, names.layout, names.variant, names.options);
    // Only what the names decide: a missing library or a lack of memory may be gone next time.
    if (r == 0 || r == -EINVAL) {
        if (cache.entries.size() >= KEYMAP_CACHE_MAX)
            cache.entries.pop_back();
        cache.entries.insert(cache.entries.begin(), KeymapCache::Entry{names, r});
    }
    return r;
}
