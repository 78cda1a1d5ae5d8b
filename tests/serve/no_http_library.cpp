// A shared library named as the page's server's HTTP library that holds
// none of its functions: --serve must say that it cannot use it.
extern "C" int korvane_not_the_http_library() { return 0; }
