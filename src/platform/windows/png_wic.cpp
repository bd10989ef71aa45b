// PNG decoding with the Windows Imaging Component. The PNG decoder is created by its
// container format, so content of any other format is refused instead of sniffed. The
// header is read and compared with the one the caller accepted before WIC sees the file
// (WIC may decode the whole image before it reports the size). 16-bit images are read in
// their own 16-bit format where WIC offers one; everything else is converted to 8-bit
// RGBA. Rows go to the sink in bands.
#include <windows.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <cstring>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "platform/png_decoder.h"
#include "platform/windows/com.h"
#include "platform/windows/wide.h"

namespace quelta::platform {
namespace {

using win::Com;
using win::ComScope;


// WIC's codes have no system message text: name the common ones.
std::string wicReason(HRESULT hr) {
  // Codes outside this list leave the switch and take their text from the system below.
  switch (hr) {
    case WINCODEC_ERR_UNKNOWNIMAGEFORMAT: return "invalid format: not a PNG file";
    case WINCODEC_ERR_BADIMAGE: return "invalid format: damaged image data";
    case WINCODEC_ERR_BADHEADER: return "invalid format: damaged header";
    case WINCODEC_ERR_FRAMEMISSING: return "invalid format: no image";
    case WINCODEC_ERR_STREAMREAD: return "unexpected end of file";
    case WINCODEC_ERR_COMPONENTNOTFOUND: return "no decoder for this image";
    case E_OUTOFMEMORY: return "out of memory";
    default: break;
  }
  // HRESULT is signed; the cast keeps its 32 bits as the unsigned code that the message lookup
  // takes.
  std::string text = win::systemMessage(static_cast<unsigned long>(hr));
  return text.empty() ? "decoding failed" : text;
}

// The code stays beside the words because the fallback wording alone does not tell one failure
// from another.
Error wicError(HRESULT hr) { return Error(cat("png: ", wicReason(hr), " (", win::hresultText(hr), ")")); }

// A GUID is 16 bytes without padding, so comparing the raw bytes is the same as comparing the
// fields.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The 16-bit formats the PNG decoder reports for 16-bit files, with their channels.
enum class Native16 { none, grey, rgb, rgba };
// The match is exact. A 16-bit format outside these three gives none, which sends the image down
// the 8-bit path of decodePngFile.
Native16 native16(const WICPixelFormatGUID& f) {
  if (sameGuid(f, GUID_WICPixelFormat16bppGray)) return Native16::grey;
  if (sameGuid(f, GUID_WICPixelFormat48bppRGB)) return Native16::rgb;
  if (sameGuid(f, GUID_WICPixelFormat64bppRGBA)) return Native16::rgba;
  return Native16::none;
}

// Rows decoded per step, which bounds the buffers by width instead of by the whole image: at 1000
// pixels wide, a band of 16-bit RGBA takes 1000 * 8 * 64 = 512,000 bytes.
constexpr UINT bandRows = 64;

}  // namespace

// The sink gets one begin, after all setup has succeeded, then bands from the top down. A failure
// while copying pixels can follow bands already delivered, so the sink's content counts only when
// the status is good. Each band points into a buffer that the next one overwrites, so the sink
// must be done with it before rows returns.
Status decodePngFile(const std::filesystem::path& path, const PngHeader& expected, PngRowSink& sink) {
  // Declared before the interface pointers so that it is destroyed after them: they have to be
  // released while COM is still running.
  ComScope com;
  if (!com.usable()) return fail(cat("png: cannot start COM (", win::hresultText(com.result()), ")"));

  Com<IStream> stream;
  HRESULT hr = SHCreateStreamOnFileEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL,
                                      FALSE, nullptr, stream.put());
  if (FAILED(hr)) {
    // A Win32 error arrives wrapped in an HRESULT. For example 0x80070002 has the Win32 facility
    // and its low 16 bits are 2, file not found, which is the code the system has a text for.
    // Other facilities are looked up whole.
    const DWORD code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
    return fail(cat("open ", pathToUtf8(path), ": ", win::systemMessage(code)));
  }

  std::uint8_t head[pngHeaderSize];
  ULONG got = 0;
  // A read at the end of the file may succeed with fewer bytes than asked for, so the parser below
  // is given just the `got` bytes.
  hr = stream->Read(head, sizeof head, &got);
  if (FAILED(hr)) return fail(wicError(hr));
  PngHeader h;
  if (parsePngHeader(std::span<const std::uint8_t>(head, got), h) != PngHeaderCheck::ok ||
      h.width != expected.width || h.height != expected.height || h.bitDepth != expected.bitDepth ||
      h.colorType != expected.colorType) {
    return fail("png: image header changed while reading");
  }
  // Reading the header moved the stream's position. The decoder reads from where the stream stands
  // and would miss the PNG signature without this step back.
  LARGE_INTEGER zero{};
  hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return fail(wicError(hr));

  Com<IWICImagingFactory> factory;
  hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                        reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return fail(wicError(hr));
  Com<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put());
  if (FAILED(hr)) return fail(wicError(hr));
  hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return fail(wicError(hr));
  Com<IWICBitmapFrameDecode> frame;
  // A PNG holds a single image, so it is frame 0.
  hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return fail(wicError(hr));
  UINT w = 0, hgt = 0;
  hr = frame->GetSize(&w, &hgt);
  if (FAILED(hr)) return fail(wicError(hr));
  // The buffers and the copy loops below use WIC's own size, so it too must equal the size the
  // caller accepted.
  if (w != expected.width || hgt != expected.height) return fail("png: image header changed while reading");

  WICPixelFormatGUID format{};
  hr = frame->GetPixelFormat(&format);
  if (FAILED(hr)) return fail(wicError(hr));
  // The header's depth decides first: an image of 8 bits or fewer goes to the converter whatever
  // format WIC reports.
  const Native16 n16 = expected.bitDepth == 16 ? native16(format) : Native16::none;

  // Rows per band, cut down for a low image: 10 rows high means buffers of 10 rows. It is also the
  // loop's step.
  const UINT bands = bandRows < hgt ? bandRows : hgt;
  if (n16 != Native16::none) {
    // 16-bit samples as they are (little-endian in memory), widened to RGBA.
    const UINT channels = n16 == Native16::grey ? 1 : n16 == Native16::rgb ? 3 : 4;
    // Bytes per source row at two bytes a sample, without padding: 100 RGB pixels take 100 * 3 * 2
    // = 600.
    const UINT srcStride = w * channels * 2;
    std::vector<std::uint16_t> src(static_cast<std::size_t>(w) * channels * bands);
    std::vector<std::uint16_t> rgba(static_cast<std::size_t>(w) * 4 * bands);
    sink.begin(PngSampleFormat::rgba16);
    for (UINT y = 0; y < hgt; y += bands) {
      // The last band takes what is left: a height of 150 gives bands of 64, 64 and 22 rows.
      const UINT rows = hgt - y < bands ? hgt - y : bands;
      WICRect rect{0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(rows)};
      hr = frame->CopyPixels(&rect, srcStride, srcStride * rows, reinterpret_cast<BYTE*>(src.data()));
      if (FAILED(hr)) return fail(wicError(hr));
      const std::size_t n = static_cast<std::size_t>(w) * rows;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t* o = &rgba[4 * i];
        const std::uint16_t* s = &src[channels * i];
        // Grey is repeated into red, green and blue. Formats without an alpha channel get 0xFFFF,
        // fully opaque.
        if (channels == 1) {
          o[0] = o[1] = o[2] = s[0];
          o[3] = 0xFFFF;
        } else {
          o[0] = s[0];
          o[1] = s[1];
          o[2] = s[2];
          o[3] = channels == 4 ? s[3] : 0xFFFF;
        }
      }
      // The stride is in bytes: four channels of two bytes make 8 per pixel.
      sink.rows(y, rows, reinterpret_cast<const std::byte*>(rgba.data()), static_cast<std::size_t>(w) * 8);
    }
    return {};
  }

  Com<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(converter.put());
  if (FAILED(hr)) return fail(wicError(hr));
  // The converter pulls rows from the frame as CopyPixels asks for them, so the image is still
  // handled in bands. The target format has straight alpha, not premultiplied, and neither
  // dithering nor a palette takes part.
  hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                             WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return fail(wicError(hr));
  const UINT stride = w * 4;
  std::vector<BYTE> band(static_cast<std::size_t>(stride) * bands);
  sink.begin(PngSampleFormat::rgba8);
  for (UINT y = 0; y < hgt; y += bands) {
    const UINT rows = hgt - y < bands ? hgt - y : bands;
    WICRect rect{0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(rows)};
    hr = converter->CopyPixels(&rect, stride, stride * rows, band.data());
    if (FAILED(hr)) return fail(wicError(hr));
    // With four channels of one byte the band already has the sink's layout and is passed on
    // without a second buffer.
    sink.rows(y, rows, reinterpret_cast<const std::byte*>(band.data()), stride);
  }
  return {};
}

}  // namespace quelta::platform
