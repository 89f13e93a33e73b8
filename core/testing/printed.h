// What standard output received while a call ran; the capture ends also when the call throws,
// so a failing call cannot leave the next test's output swallowed.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace tarnix::testing {

template <typename Fn>
std::string printed(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace tarnix::testing
