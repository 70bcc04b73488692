// The headers most of the program's sources include, precompiled once per layer. The pragma keeps
// them what they are everywhere else, system headers: g++ 12 otherwise reports its own false
// warnings from inside the standard library for code inlined from a precompiled header.
#pragma GCC system_header

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <git2.h>
#include <nlohmann/json.hpp>
