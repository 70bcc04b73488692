#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_http.hpp"

// Answers of a broken or hostile server, for the fakes' routes: bodies far larger than
// any answer should be, bodies that never end, and JSON nested far deeper than any
// document should be. None of them is ever held whole by the test process.
namespace pelko::test {

// An answer of `bytes` bytes of filler with `status`, sent chunked and made as it goes.
// `sent`, when given, counts the bytes handed to the connection, so a test can tell how
// much the client read before it stopped.
FakeResponse oversized_answer(int status, std::uint64_t bytes,
                              std::shared_ptr<std::atomic<std::uint64_t>> sent = nullptr);

// A 200 answer whose body drips one space every `every`, without end (until the server
// stops).
FakeResponse dripping_answer(std::chrono::milliseconds every);

// {"<key>":[[[...]]]} with the arrays nested `levels` deep.
std::string deeply_nested(const std::string& key, std::size_t levels);

// The peak resident memory of this process so far (VmHWM), in bytes.
std::uint64_t peak_resident_bytes();

}  // namespace pelko::test
