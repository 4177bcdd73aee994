// libcurl, loaded on first use. libcurl and the libraries it needs (TLS,
// Kerberos, LDAP, IDN, ...) take several milliseconds to map and relocate,
// which every short run of the programs would pay although few of them ever
// make an HTTP request. The programs therefore do not link libcurl; these
// definitions of the libcurl functions the code calls open the shared library
// the first time one of them runs and forward to it. When the library cannot
// be loaded, the constructors return NULL and the rest report CURLE_FAILED_INIT
// (or its URL-API counterpart), which callers already handle. A libcurl
// function not defined here fails to link: add it here.
//
// The static build links libcurl in and defines ZELK_CURL_LINKED, which
// leaves this file empty.
#ifndef ZELK_CURL_LINKED
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

void* curlLib() {
  static void* handle = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
  });
  return handle;
}

template <class F>
F curlSym(const char* name) {
  void* h = curlLib();
  return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  static auto f = curlSym<CURLcode (*)(long)>("curl_global_init");
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  static auto f = curlSym<CURL* (*)()>("curl_easy_init");
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  static auto f = curlSym<void (*)(CURL*)>("curl_easy_cleanup");
  if (f) f(h);
}

CURLcode curl_easy_perform(CURL* h) {
  static auto f = curlSym<CURLcode (*)(CURL*)>("curl_easy_perform");
  return f ? f(h) : CURLE_FAILED_INIT;
}

// The option number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  static auto f = curlSym<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  int o = static_cast<int>(opt);
  if (o < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(h, opt, va_arg(ap, long));
  } else if (o < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(h, opt, va_arg(ap, void*));
  } else if (o < CURLOPTTYPE_OFF_T) {
    rc = f(h, opt, va_arg(ap, void (*)()));
  } else if (o < CURLOPTTYPE_BLOB) {
    rc = f(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = f(h, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static auto f = curlSym<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* p = va_arg(ap, void*);
  va_end(ap);
  return f(h, info, p);
}

const char* curl_easy_strerror(CURLcode code) {
  static auto f = curlSym<const char* (*)(CURLcode)>("curl_easy_strerror");
  return f ? f(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  static auto f = curlSym<void (*)(void*)>("curl_free");
  if (f) f(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  static auto f = curlSym<struct curl_slist* (*)(struct curl_slist*, const char*)>("curl_slist_append");
  return f ? f(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  static auto f = curlSym<void (*)(struct curl_slist*)>("curl_slist_free_all");
  if (f) f(list);
}

CURLU* curl_url(void) {
  static auto f = curlSym<CURLU* (*)()>("curl_url");
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  static auto f = curlSym<void (*)(CURLU*)>("curl_url_cleanup");
  if (f) f(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  static auto f = curlSym<CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int)>("curl_url_set");
  return f ? f(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  static auto f = curlSym<CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int)>("curl_url_get");
  return f ? f(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

#endif  // ZELK_CURL_LINKED
