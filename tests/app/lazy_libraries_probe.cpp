// Linked as the program is, with the stubs of the libraries it loads on first use in place of the
// libraries themselves (tests/app/lazy_libraries_test.cpp runs it). Each check prints one line,
// "ok <what>" or "FAILED <what>: <why>", and the exit status is the number of failures.

#include <curl/curl.h>
#include <dlfcn.h>
#include <git2.h>
#include <soxr.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void check(bool passed, const char* what, const std::string& why = {}) {
    if (passed) {
        std::printf("ok %s\n", what);
    } else {
        std::printf("FAILED %s: %s\n", what, why.c_str());
        ++failures;
    }
}

bool loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace

int main() {
    check(!loaded("libsoxr.so.0") && !loaded("libcurl.so.4") && !loaded("libgit2.so.1.5"),
          "no library is loaded before its first call");

    // The first call of all passes two doubles in vector registers and four of its twelve
    // arguments on the stack, through the stub's lookup.
    std::vector<float> input(4800);
    for (std::size_t at = 0; at < input.size(); ++at) input[at] = static_cast<float>(std::sin(at * 0.05));
    std::vector<float> output(4800);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_oneshot(48000.0, 16000.0, 1, input.data(), input.size(), &consumed,
                                      output.data(), output.size(), &produced, nullptr, nullptr, nullptr);
    check(error == nullptr && consumed == input.size() && produced == 1600,
          "a first call's floating-point and stack arguments arrive",
          std::string(error ? error : "") + " consumed " + std::to_string(consumed) + " produced " +
              std::to_string(produced));
    check(loaded("libsoxr.so.0") && !loaded("libcurl.so.4"), "a first call loads its own library only");

    // A variadic function's first call.
    CURL* handle = curl_easy_init();
    check(handle != nullptr, "a call without arguments returns its value");
    if (handle != nullptr) {
        check(curl_easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:9/") == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1500L) == CURLE_OK,
              "a variadic function's first call takes its arguments");
        curl_easy_cleanup(handle);
    }

    // Many threads make the same first call at once.
    std::atomic<int> waiting{16};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 16; ++thread) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            int major = -1;
            int minor = -1;
            int revision = -1;
            if (git_libgit2_version(&major, &minor, &revision) == 0 && major == LIBGIT2_VER_MAJOR &&
                minor == LIBGIT2_VER_MINOR) {
                right.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    check(right.load() == 16, "concurrent first calls all reach the function",
          std::to_string(right.load()) + " of 16");
    return failures;
}
