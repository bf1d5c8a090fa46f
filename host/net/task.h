// Task<T>: a coroutine on an event loop (Asio's awaitable).
#pragma once

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
// clang-format on

template <typename T>
using Task = boost::asio::awaitable<T>;
