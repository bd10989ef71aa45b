// PNG encoding of pages of dots with the Windows Imaging Component, into memory: the PNG
// encoder writes a black-and-white frame (one bit per pixel, 0 black) to a stream on
// global memory, whose bytes are the file.
#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <cstring>

#include "base/text.h"
#include "platform/png_encoder.h"
#include "platform/windows/com.h"

namespace quelta::platform {
namespace {

using win::Com;
using win::ComScope;

// `step` is a phrase that reads on into the message, as in "png: creating the stream failed
// (...)".
Error encodeError(const char* step, HRESULT hr) {
  return Error(cat("png: ", step, " failed (", win::hresultText(hr), ")"));
}

}  // namespace

// Each stage needs the one before it: factory, stream, encoder, frame, pixels, then the two
// commits. The first failure returns at once, and its message names the stage.
Result<std::vector<std::uint8_t>> encodeDotsPng(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rows) {
  // The rows are prepared before COM is started, so input that is refused here costs no setup.
  auto pngRows = pngRowsOfDots(width, height, rows);
  if (!pngRows) return fail(pngRows.error());
  // One bit per pixel, rounded up to whole bytes: 8 pixels take 1 byte, 10 pixels take 2.
  const UINT stride = (width + 7) / 8;

  // Has to outlive the interface pointers below, hence its place before them.
  ComScope com;
  if (!com.usable()) return fail("png: COM could not be started");
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.put()));
  if (FAILED(hr)) return fail(encodeError("creating the imaging factory", hr));
  Com<IStream> stream;
  // Null asks for a new memory block, and TRUE ties that block to the stream: it is freed with the
  // stream's last reference. The bytes must therefore be copied out before this function returns.
  hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr)) return fail(encodeError("creating the stream", hr));
  Com<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  if (FAILED(hr)) return fail(encodeError("creating the encoder", hr));
  hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  if (FAILED(hr)) return fail(encodeError("starting the encoder", hr));
  Com<IWICBitmapFrameEncode> frame;
  hr = encoder->CreateNewFrame(frame.put(), nullptr);
  if (FAILED(hr)) return fail(encodeError("creating the frame", hr));
  hr = frame->Initialize(nullptr);
  if (FAILED(hr)) return fail(encodeError("starting the frame", hr));
  hr = frame->SetSize(width, height);
  if (FAILED(hr)) return fail(encodeError("sizing the frame", hr));
  // SetPixelFormat writes its answer back into this variable: the format the encoder will really
  // use, which may be the nearest one it supports. A success code alone does not prove that the
  // request was met, hence the comparison after the call.
  WICPixelFormatGUID format = GUID_WICPixelFormatBlackWhite;
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return fail(encodeError("setting the pixel format", hr));
  if (std::memcmp(&format, &GUID_WICPixelFormatBlackWhite, sizeof format) != 0)
    return fail("png: the encoder does not take one bit per pixel");
  // All rows go in one call, and the total size passed is that of the prepared buffer.
  hr = frame->WritePixels(height, stride, static_cast<UINT>(pngRows->size()), pngRows->data());
  if (FAILED(hr)) return fail(encodeError("writing the pixels", hr));
  // The frame must be committed before the encoder. The stream holds a complete PNG file only
  // after both.
  hr = frame->Commit();
  if (FAILED(hr)) return fail(encodeError("finishing the frame", hr));
  hr = encoder->Commit();
  if (FAILED(hr)) return fail(encodeError("finishing the file", hr));

  HGLOBAL memory = nullptr;
  // The handle still belongs to the stream, so it is not freed here.
  hr = GetHGlobalFromStream(stream.get(), &memory);
  if (FAILED(hr)) return fail(encodeError("reading the stream", hr));
  STATSTG stat{};
  // The memory block may be larger than what was written to it, so the length is taken from the
  // stream. STATFLAG_NONAME leaves out the name, which would otherwise have to be freed.
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return fail(encodeError("reading the stream", hr));
  const auto size = static_cast<std::size_t>(stat.cbSize.QuadPart);
  const void* bytes = GlobalLock(memory);
  if (!bytes) return fail("png: the encoded file could not be read");
  // The copy is made while the block is locked, since the pointer is good only until the unlock.
  std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
  GlobalUnlock(memory);
  return out;
}

}  // namespace quelta::platform
