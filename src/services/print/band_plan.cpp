#include "services/print/band_plan.h"

#include <algorithm>
#include <cstdlib>

namespace zelmora::print {

namespace {

// Pictures that overlap or touch make one run that no cut may enter.
std::vector<Span> runsWithin(int extent, const std::vector<Span> &pictures)
{
    std::vector<Span> covered;
    for (auto [first, second] : pictures) {
        first = std::max(first, 0);
        second = std::min(second, extent);
        if (first < second)
            covered.emplace_back(first, second);
    }
    std::sort(covered.begin(), covered.end());
    std::vector<Span> runs;
    for (const Span &run : covered) {
        if (!runs.empty() && run.first <= runs.back().second)
            runs.back().second = std::max(runs.back().second, run.second);
        else
            runs.push_back(run);
    }
    return runs;
}

// The run a cut at `at` would enter, if any.
const Span *runAcross(const std::vector<Span> &runs, int at)
{
    for (const Span &run : runs)
        if (run.first < at && at < run.second)
            return &run;
    return nullptr;
}

} // namespace

std::vector<int> planBands(int height, int maxRows, const std::vector<Span> &pictures)
{
    maxRows = std::max(1, maxRows);
    const std::vector<Span> runs = runsWithin(height, pictures);
    std::vector<int> tops{0};
    int top = 0;
    while (height - top > maxRows) {
        const int left = height - top;
        const int bands = (left + maxRows - 1) / maxRows;
        const int nominal = top + (left + bands - 1) / bands;
        int boundary = nominal;
        if (const Span *cut = runAcross(runs, nominal)) {
            const bool upFits = cut->first > top;
            const bool downFits = cut->second - top <= maxRows;
            if (upFits && (!downFits || nominal - cut->first <= cut->second - nominal))
                boundary = cut->first;
            else if (downFits)
                boundary = cut->second;
        }
        tops.push_back(boundary);
        top = boundary;
    }
    return tops;
}

int planColumns(int width, const std::vector<Span> &pictures)
{
    const std::vector<Span> runs = runsWithin(width, pictures);
    const int middle = width / 2;
    const Span *cut = runAcross(runs, middle);
    if (!cut)
        return middle;
    int best = 0;
    for (const int candidate : {cut->first, cut->second}) {
        const bool inMiddleHalf = candidate >= width / 4 && candidate <= width - width / 4 && candidate > 0 &&
                                  candidate < width;
        if (inMiddleHalf && (best == 0 || std::abs(candidate - middle) < std::abs(best - middle)))
            best = candidate;
    }
    return best;
}

} // namespace zelmora::print
