#include "sketches/rendering/sketch_png_encoder.h"

#include <QtConcurrent/QtConcurrentMap>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace trevix {

namespace {

constexpr int kRowsPerBand = 128;

void putUint32(std::string& out, std::uint32_t value) {
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void putChunk(std::string& out, const char (&type)[5], const std::string& data) {
  putUint32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  putUint32(out, static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

// The filtered rows of one band: each row its filter byte ("Sub") and the differences of its
// bytes from the pixel to their left.
std::string filteredRows(const QImage& image, int first, int last) {
  const auto width = static_cast<std::size_t>(image.width());
  std::string rows;
  rows.reserve(static_cast<std::size_t>(last - first) * (1 + 3 * width));
  for (int y = first; y < last; ++y) {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    rows.push_back(1);
    std::array<std::uint8_t, 3> left{};
    for (std::size_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 3> rgb{static_cast<std::uint8_t>(pixels[x] >> 16),
                                            static_cast<std::uint8_t>(pixels[x] >> 8),
                                            static_cast<std::uint8_t>(pixels[x])};
      for (std::size_t c = 0; c < 3; ++c) {
        rows.push_back(static_cast<char>(static_cast<std::uint8_t>(rgb[c] - left[c])));
      }
      left = rgb;
    }
  }
  return rows;
}

struct Band {
  int first = 0;
  int last = 0;
  bool final = false;
};

struct Deflated {
  std::optional<std::string> bytes;  // raw deflate data; none when the compressor failed
  std::uint32_t adler = 1;
  std::size_t length = 0;
};

Deflated deflateBand(const QImage& image, const Band& band) {
  const std::string rows = filteredRows(image, band.first, band.last);
  Deflated result;
  result.adler = static_cast<std::uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size())));
  result.length = rows.size();
  z_stream stream{};
  // Raw deflate (negative window bits): the bands are joined under one zlib header.
  if (deflateInit2(&stream, SketchPngEncoder::kCompressionLevel, Z_DEFLATED, -15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return result;
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(rows.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
  stream.avail_in = static_cast<uInt>(rows.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // A band that is not the last ends on a byte boundary without closing the stream.
  const int status = deflate(&stream, band.final ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = band.final ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0;
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (done) result.bytes = std::move(out);
  return result;
}

}  // namespace

std::string SketchPngEncoder::encode(const QImage& source) {
  if (source.isNull()) return {};
  const QImage image = source.format() == QImage::Format_RGB32
                           ? source
                           : source.convertToFormat(QImage::Format_RGB32);
  std::vector<Band> bands;
  for (int first = 0; first < image.height(); first += kRowsPerBand) {
    bands.push_back({first, std::min(image.height(), first + kRowsPerBand), false});
  }
  bands.back().final = true;
  const std::vector<Deflated> parts = QtConcurrent::blockingMapped(
      bands, [&image](const Band& band) { return deflateBand(image, band); });

  std::string idat;
  // The zlib header of a 32 KB window at a low level, then the bands, then the whole checksum.
  idat.push_back(0x78);
  idat.push_back(0x5E);
  std::uint32_t adler = 1;
  for (const Deflated& part : parts) {
    if (!part.bytes) return {};
    idat.append(*part.bytes);
    adler = static_cast<std::uint32_t>(
        adler32_combine(adler, part.adler, static_cast<z_off_t>(part.length)));
  }
  putUint32(idat, adler);

  std::string header;
  putUint32(header, static_cast<std::uint32_t>(image.width()));
  putUint32(header, static_cast<std::uint32_t>(image.height()));
  header.append({8, 2, 0, 0, 0});  // 8 bits per channel, RGB, deflate, adaptive filters, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", idat);
  putChunk(png, "IEND", {});
  return png;
}

}  // namespace trevix
