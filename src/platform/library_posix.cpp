// The loader's services on POSIX hosts: dlopen and dlsym.
#include "platform/library.h"

#include <dlfcn.h>

namespace korvane {
namespace platform {

namespace {

std::string loader_reason(const char* fallback) {
    const char* why = dlerror();
    return why ? why : fallback;
}

}  // namespace

Library::~Library() {
    // The library stays loaded to the end of the process: its threads and
    // handlers may outlive the object that opened it by a little.
}

bool Library::open(const char* soname, std::string& reason) {
    dlerror();
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        reason = loader_reason("the loader gave no reason");
        return false;
    }
    return true;
}

void* Library::symbol(const char* name, std::string& reason) const {
    if (!handle_) {
        reason = "the library is not open";
        return nullptr;
    }
    dlerror();
    void* at = dlsym(handle_, name);
    if (!at) reason = loader_reason("no such symbol");
    return at;
}

}  // namespace platform
}  // namespace korvane
