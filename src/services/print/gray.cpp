#include "services/print/gray.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define ZELMORA_GRAY_AVX2 1
#include <immintrin.h>
#endif

namespace zelmora::print {

namespace {

constexpr double kRedWeight = 0.299;
constexpr double kGreenWeight = 0.587;
constexpr double kBlueWeight = 0.114;

void checkLength(qsizetype length)
{
    if (length < 0 || length % 4 != 0) {
        throw std::invalid_argument("gray conversion needs whole RGBA pixels (4 bytes each), got " +
                                    std::to_string(length) + " bytes");
    }
}

// y lies in [0, 255] and no RGB triple gives a y within 1e-3 of 0.5 from below, so truncating y + 0.5 (exact there)
// rounds exactly as std::round does; the exhaustive test holds both forms to std::round over every triple.
// The vector form performs the same three products and two sums in the same order, so it is exact too, and it
// deliberately avoids FMA, which would round differently.
inline uint8_t grayOf(uint8_t r, uint8_t g, uint8_t b)
{
    const double y = kRedWeight * r + kGreenWeight * g + kBlueWeight * b;
    return static_cast<uint8_t>(static_cast<int>(y + 0.5));
}

void convertScalar(const uchar *in, uchar *out, qsizetype length)
{
    for (qsizetype i = 0; i < length; i += 4) {
        const uint8_t gray = grayOf(in[i], in[i + 1], in[i + 2]);
        const uchar alpha = in[i + 3];
        out[i] = gray;
        out[i + 1] = gray;
        out[i + 2] = gray;
        out[i + 3] = alpha;
    }
}

#ifdef ZELMORA_GRAY_AVX2
__attribute__((target("avx2"))) __m128i grayOfFour(__m128i r, __m128i g, __m128i b)
{
    const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kRedWeight), _mm256_cvtepi32_pd(r)),
                                                  _mm256_mul_pd(_mm256_set1_pd(kGreenWeight), _mm256_cvtepi32_pd(g))),
                                    _mm256_mul_pd(_mm256_set1_pd(kBlueWeight), _mm256_cvtepi32_pd(b)));
    return _mm256_cvttpd_epi32(_mm256_add_pd(y, _mm256_set1_pd(0.5)));
}

// Eight pixels a step; returns how many bytes it converted, the rest being left to the scalar form.
__attribute__((target("avx2"))) qsizetype convertAvx2(const uchar *in, uchar *out, qsizetype length)
{
    const __m256i low = _mm256_set1_epi32(0xff);
    const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    const __m256i spread = _mm256_set1_epi32(0x010101);
    qsizetype i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i r = _mm256_and_si256(v, low);
        const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), low);
        const __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 16), low);
        const __m128i grayLow =
            grayOfFour(_mm256_castsi256_si128(r), _mm256_castsi256_si128(g), _mm256_castsi256_si128(b));
        const __m128i grayHigh =
            grayOfFour(_mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1), _mm256_extracti128_si256(b, 1));
        const __m256i gray = _mm256_set_m128i(grayHigh, grayLow);
        const __m256i result = _mm256_or_si256(_mm256_and_si256(v, alphaMask), _mm256_mullo_epi32(gray, spread));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), result);
    }
    return i;
}

// Eight words a step into eight bytes; returns how many words it converted.
__attribute__((target("avx2"))) qsizetype convertWordsAvx2(const quint32 *words, uchar *gray, qsizetype count)
{
    const __m256i low = _mm256_set1_epi32(0xff);
    qsizetype i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words + i));
        const __m256i r = _mm256_and_si256(_mm256_srli_epi32(v, 16), low);
        const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), low);
        const __m256i b = _mm256_and_si256(v, low);
        const __m128i grayLow =
            grayOfFour(_mm256_castsi256_si128(r), _mm256_castsi256_si128(g), _mm256_castsi256_si128(b));
        const __m128i grayHigh =
            grayOfFour(_mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1), _mm256_extracti128_si256(b, 1));
        const __m128i words16 = _mm_packus_epi32(grayLow, grayHigh);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(gray + i), _mm_packus_epi16(words16, words16));
    }
    return i;
}

bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

} // namespace

void convertToGrayPortable(const uchar *in, uchar *out, qsizetype length)
{
    checkLength(length);
    convertScalar(in, out, length);
}

void convertToGray(const uchar *in, uchar *out, qsizetype length)
{
    checkLength(length);
    qsizetype done = 0;
#ifdef ZELMORA_GRAY_AVX2
    if (hasAvx2()) {
        done = convertAvx2(in, out, length);
    }
#endif
    convertScalar(in + done, out + done, length - done);
}

void convertWordsToGray(const quint32 *words, uchar *gray, qsizetype count)
{
    qsizetype done = 0;
#ifdef ZELMORA_GRAY_AVX2
    if (hasAvx2()) {
        done = convertWordsAvx2(words, gray, count);
    }
#endif
    for (qsizetype i = done; i < count; ++i) {
        const quint32 word = words[i];
        gray[i] = grayOf(uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word));
    }
}

QByteArray convertToGray(const QByteArray &rgba)
{
    checkLength(rgba.size());
    QByteArray gray(rgba.size(), Qt::Uninitialized);
    convertToGray(reinterpret_cast<const uchar *>(rgba.constData()), reinterpret_cast<uchar *>(gray.data()),
                  rgba.size());
    return gray;
}

} // namespace zelmora::print
