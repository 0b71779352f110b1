#pragma once

#include <utility>
#include <vector>

// How a page too large for one render is cut into pieces. Every piece is a render of the whole page, clipped, and
// Splash scales a picture whole before it clips it, then walks the part outside the piece pixel by pixel: a picture
// cut in two costs about twice its drawing, which on a poster of photos nearly doubled the page's time. So the cuts
// go around pictures wherever the pieces still fit.
namespace zelmora::print {

// A run [first, second) of rows or columns that a picture covers.
using Span = std::pair<int, int>;

// Where the bands of a page of `height` rows begin, top to bottom (the first at row 0), in bands of at most `maxRows`
// and about equal: a boundary that would cut a picture moves to the picture's nearer edge where the bands on both
// sides still fit.
std::vector<int> planBands(int height, int maxRows, const std::vector<Span> &pictures);

// The column at which a page of `width` columns splits into a left and a right piece without cutting a picture: the
// one nearest the middle within the middle half of the page, or 0 when every such column cuts one.
int planColumns(int width, const std::vector<Span> &pictures);

} // namespace zelmora::print
