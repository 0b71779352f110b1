// Prints how long the gray conversion of one 300-dpi A4 page takes next to a plain copy of the same buffer.
#include "services/print/gray.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

template <typename Work> double medianMs(Work work)
{
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

} // namespace

int main()
{
    const qsizetype length = qsizetype(2481) * 3508 * 4;
    // Random samples, so that no data-dependent shortcut could flatter the figure.
    QByteArray input(length, Qt::Uninitialized);
    std::mt19937 random(42);
    for (qsizetype i = 0; i < length; ++i) {
        input[i] = char(random());
    }
    QByteArray output(length, char(0));
    const auto *in = reinterpret_cast<const uchar *>(input.constData());
    auto *out = reinterpret_cast<uchar *>(output.data());

    const double copyMs = medianMs([&] { std::memcpy(out, in, size_t(length)); });
    const double grayMs = medianMs([&] { zelmora::print::convertToGray(in, out, length); });
    const double portableMs = medianMs([&] { zelmora::print::convertToGrayPortable(in, out, length); });
    // Both of these include the page faults of a fresh 34.8 MB allocation, which dominate on some machines.
    const double allocatingCopyMs = medianMs([&] { output = QByteArray(input.constData(), length); });
    const double allocatingMs = medianMs([&] { output = zelmora::print::convertToGray(input); });

    std::printf("buffer: 2481 x 3508 x 4 = %lld bytes, median of 9 runs\n", static_cast<long long>(length));
    std::printf("memcpy:                       %8.2f ms\n", copyMs);
    std::printf("gray (dispatching):           %8.2f ms  speed %.2f of memcpy\n", grayMs, copyMs / grayMs);
    std::printf("gray (portable form):         %8.2f ms  speed %.2f of memcpy\n", portableMs, copyMs / portableMs);
    std::printf("copy into a new QByteArray:   %8.2f ms\n", allocatingCopyMs);
    std::printf("gray into a new QByteArray:   %8.2f ms  speed %.2f of memcpy\n", allocatingMs, copyMs / allocatingMs);
    std::printf("goal: speed >= 0.33 of memcpy -> %s\n", copyMs / grayMs >= 1.0 / 3.0 ? "met" : "NOT met");
    return 0;
}
