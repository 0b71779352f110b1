#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <utility>

// What every fuzz target shares: Qt's application object and the split of one input into several.
namespace zelmora::fuzz {

// Creates the one application object for the process (a QGuiApplication on the offscreen platform when `gui`, for
// images and painting), so targets run headless; Qt's messages are dropped, as the product's own logging would
// otherwise flood the fuzzer's output with one line an input.
void startApplication(bool gui);

// Splits an input at its first newline into (header, body), e.g. a Content-Type and an answer body; without a newline
// the header is empty and all of it is the body.
std::pair<QByteArray, QByteArray> splitAtNewline(const uint8_t *data, size_t size);

// Stops the process with a readable reason: libFuzzer saves the input that broke a property as a crash.
[[noreturn]] void fail(const char *what, const QByteArray &detail = {});

} // namespace zelmora::fuzz
