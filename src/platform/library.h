// A shared library opened at run time: a part of the program that only
// some modes need (the page's server's HTTP library) is loaded by the mode
// that needs it, so that every other run loads nothing of it.  Only hosts
// that build such a mode have an implementation (library_posix.cpp).
#pragma once

#include <string>

namespace korvane {
namespace platform {

class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Opens the library by its soname, as the system's loader finds it;
    // false, with the loader's reason, when it does not.
    bool open(const char* soname, std::string& reason);

    // The address of a function of the open library by its name; null,
    // with the loader's reason, when the library has no such name.
    void* symbol(const char* name, std::string& reason) const;

private:
    void* handle_ = nullptr;
};

}  // namespace platform
}  // namespace korvane
