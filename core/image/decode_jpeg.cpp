// JPEG through libjpeg-turbo. Its errors come back by longjmp, so every C++ object the
// decode touches lives in one heap record created before the jump point. Besides the size
// check, two limits bound a hostile stream: the memory the library may take for its own
// buffers (a progressive image keeps all its coefficients) and the number of scans (each
// scan of a progressive image is another pass over the whole picture). A stream that ends
// early is refused rather than shown half grey.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <memory>
#include <string>

#include "core/image/image.hpp"

namespace core {

namespace {

constexpr long kLibraryMemory = 256l << 20;
constexpr int kMaxScans = 256;
constexpr int kMaxWarnings = 100;

struct JpegJob {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  int warnings = 0;
  bool tooBig = false;
  std::vector<uint8_t> row;
};

JpegJob* jobOf(j_common_ptr c) { return static_cast<JpegJob*>(c->client_data); }

[[noreturn]] void onError(j_common_ptr c) {
  JpegJob* job = jobOf(c);
  c->err->format_message(c, job->message);
  const int code = c->err->msg_code;
  job->tooBig = job->tooBig || code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE;
  std::longjmp(job->jump, 1);
}

void onMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace output
  JpegJob* job = jobOf(c);
  // The data ends before the picture does (the file, or its compressed segment at a
  // marker): the rest would be made up, so the image is refused.
  const int code = c->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || ++job->warnings > kMaxWarnings) {
    onError(c);
  }
}

void onProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    jobOf(c)->tooBig = true;
    std::snprintf(jobOf(c)->message, JMSG_LENGTH_MAX, "more than %d scans", kMaxScans);
    std::longjmp(jobOf(c)->jump, 1);
  }
}

// The reduction M/8 (M of 8, 4, 2, 1) that keeps the longer side at least `minLong`.
unsigned scaleNumerator(uint32_t w, uint32_t h, uint32_t minLong) {
  if (minLong == 0) return 8;
  const uint64_t longer = std::max(w, h);
  unsigned num = 8;
  while (num > 1 && (longer * (num / 2) + 7) / 8 >= minLong) num /= 2;
  return num;
}

// Adobe's CMYK JPEGs store inverted inks; this is the plain conversion the other decoders
// make without a colour profile.
void cmykToRgba(const uint8_t* in, uint8_t* out, size_t n, bool inverted) {
  for (size_t i = 0; i < n; ++i, in += 4, out += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = static_cast<uint8_t>(c * k / 255);
    out[1] = static_cast<uint8_t>(m * k / 255);
    out[2] = static_cast<uint8_t>(y * k / 255);
    out[3] = 255;
  }
}

}  // namespace

p2p::Result<DecodedImage> decodeJPEG(std::span<const uint8_t> data, const DecodeLimits& limits) {
  auto job = std::make_unique<JpegJob>();
  auto out = std::make_unique<DecodedImage>();
  j_decompress_ptr cinfo = &job->cinfo;
  cinfo->err = jpeg_std_error(&job->err);
  job->err.error_exit = onError;
  job->err.emit_message = onMessage;
  cinfo->client_data = job.get();
  if (setjmp(job->jump) != 0) {
    jpeg_destroy_decompress(cinfo);
    return p2p::fail(
        job->tooBig ? p2p::ErrorKind::kResourceLimit : p2p::ErrorKind::kInvalidArgument,
        std::string("jpeg: ") + job->message);
  }
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kLibraryMemory;
  job->progress.progress_monitor = onProgress;
  cinfo->progress = &job->progress;
  jpeg_mem_src(cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);

  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo->scale_num = scaleNumerator(cinfo->image_width, cinfo->image_height, limits.minLongSide);
  cinfo->scale_denom = 8;
  jpeg_calc_output_dimensions(cinfo);
  if (auto st = checkImageSize(cinfo->image_width, cinfo->image_height, cinfo->output_width,
                               cinfo->output_height, limits);
      !st) {
    jpeg_destroy_decompress(cinfo);
    return p2p::fail(st.error());
  }
  jpeg_start_decompress(cinfo);
  out->fullWidth = cinfo->image_width;
  out->fullHeight = cinfo->image_height;
  RgbaImage& img = out->image;
  img.width = cinfo->output_width;
  img.height = cinfo->output_height;
  const size_t stride = size_t{img.width} * 4;
  img.pixels.resize(stride * img.height);
  if (cmyk) job->row.resize(stride);
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* dst = img.pixels.data() + stride * cinfo->output_scanline;
    JSAMPROW rows[1] = {cmyk ? job->row.data() : dst};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
    if (cmyk) cmykToRgba(job->row.data(), dst, img.width, cinfo->saw_Adobe_marker);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return std::move(*out);
}

}  // namespace core
