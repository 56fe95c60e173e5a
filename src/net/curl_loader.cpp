// libcurl, loaded when the first transfer needs it rather than at every start: its chain of
// libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) takes longer to load than a listing takes to
// print, and commands such as --help never touch the network.
//
// The executable does not link libcurl. This file defines the libcurl functions the client
// calls; each one loads libcurl.so.4 on first use and forwards to it. curl_global_init only
// records its flags until then: the library is initialised with them right after loading,
// before any other of its functions runs.
// The definitions below replace the functions that the type-checking macros would wrap.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void* library() {
    static void* handle = nullptr;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            std::fprintf(stderr, "internal error: cannot load libcurl: %s\n", why ? why : "");
            std::abort();
        }
    });
    return handle;
}

template <class Function>
Function resolve(const char* name) {
    void* symbol = ::dlsym(library(), name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "internal error: libcurl has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

long global_flags = CURL_GLOBAL_DEFAULT;

// Loads libcurl and initialises it, once.
void ensure_initialised() {
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        auto init = resolve<CURLcode (*)(long)>("curl_global_init");
        init(global_flags);
    });
}

// The real function `name`, resolved once, with libcurl initialised first.
#define TAMSEL_CURL_REAL(name)                                          \
    ([] {                                                               \
        ensure_initialised();                                           \
        static const auto function = resolve<decltype(&::name)>(#name); \
        return function;                                                \
    }())

// Options and information come with one argument whose type the option number tells.
template <class Real, class Handle, class Option>
auto forward_option(Real real, Handle handle, Option option, va_list arguments) {
    int type = static_cast<int>(option) / 10000 * 10000;
    switch (type) {
        case CURLOPTTYPE_LONG:
            return real(handle, option, va_arg(arguments, long));
        case CURLOPTTYPE_OFF_T:
            return real(handle, option, va_arg(arguments, curl_off_t));
        case CURLOPTTYPE_FUNCTIONPOINT:
            return real(handle, option, va_arg(arguments, void (*)()));
        default:  // object, string, callback data, list and blob pointers
            return real(handle, option, va_arg(arguments, void*));
    }
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    // Later calls (the client's own, once loaded) go to libcurl, which counts them.
    static std::once_flag first;
    bool deferred = false;
    std::call_once(first, [&] {
        global_flags = flags;
        deferred = true;
    });
    if (deferred)
        return CURLE_OK;
    ensure_initialised();
    static const auto real = resolve<CURLcode (*)(long)>("curl_global_init");
    return real(flags);
}

CURL* curl_easy_init(void) {
    return TAMSEL_CURL_REAL(curl_easy_init)();
}

void curl_easy_cleanup(CURL* handle) {
    TAMSEL_CURL_REAL(curl_easy_cleanup)(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    auto real = TAMSEL_CURL_REAL(curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    CURLcode code = forward_option(real, handle, option, arguments);
    va_end(arguments);
    return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    auto real = TAMSEL_CURL_REAL(curl_easy_getinfo);
    va_list arguments;
    va_start(arguments, info);
    // Every kind of information is written through a pointer.
    CURLcode code = real(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

const char* curl_easy_strerror(CURLcode code) {
    return TAMSEL_CURL_REAL(curl_easy_strerror)(code);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    return TAMSEL_CURL_REAL(curl_easy_pause)(handle, bitmask);
}

CURLM* curl_multi_init(void) {
    return TAMSEL_CURL_REAL(curl_multi_init)();
}

CURLMcode curl_multi_setopt(CURLM* handle, CURLMoption option, ...) {
    auto real = TAMSEL_CURL_REAL(curl_multi_setopt);
    va_list arguments;
    va_start(arguments, option);
    CURLMcode code = forward_option(real, handle, option, arguments);
    va_end(arguments);
    return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    return TAMSEL_CURL_REAL(curl_multi_add_handle)(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    return TAMSEL_CURL_REAL(curl_multi_remove_handle)(multi, easy);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return TAMSEL_CURL_REAL(curl_multi_perform)(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
    return TAMSEL_CURL_REAL(curl_multi_poll)(multi, extra, extra_count, timeout_ms, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    return TAMSEL_CURL_REAL(curl_multi_wakeup)(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return TAMSEL_CURL_REAL(curl_multi_info_read)(multi, left);
}

const char* curl_multi_strerror(CURLMcode code) {
    return TAMSEL_CURL_REAL(curl_multi_strerror)(code);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    return TAMSEL_CURL_REAL(curl_slist_append)(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
    TAMSEL_CURL_REAL(curl_slist_free_all)(list);
}

curl_version_info_data* curl_version_info(CURLversion age) {
    return TAMSEL_CURL_REAL(curl_version_info)(age);
}

}  // extern "C"
