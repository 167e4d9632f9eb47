// libavcodec and libavutil as the camera's decoder uses them, loaded with dlopen when the camera
// first decodes, so that the program starts without loading them (they and the libraries they
// need are most of what the program would otherwise load at start).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <memory>
#include <string>

#include "support/result.h"

namespace virtual_camera {

// The functions the decoder calls. Once loaded, the libraries stay for the rest of the process.
class CodecLibrary {
 public:
  ~CodecLibrary();
  CodecLibrary(const CodecLibrary&) = delete;
  CodecLibrary& operator=(const CodecLibrary&) = delete;

  decltype(&::av_log_set_level) log_set_level = nullptr;
  decltype(&::av_frame_alloc) frame_alloc = nullptr;
  decltype(&::av_frame_free) frame_free = nullptr;
  decltype(&::av_frame_unref) frame_unref = nullptr;
  decltype(&::av_packet_alloc) packet_alloc = nullptr;
  decltype(&::av_packet_free) packet_free = nullptr;
  decltype(&::av_packet_unref) packet_unref = nullptr;
  decltype(&::avcodec_find_decoder_by_name) find_decoder_by_name = nullptr;
  decltype(&::avcodec_alloc_context3) alloc_context3 = nullptr;
  decltype(&::avcodec_open2) open2 = nullptr;
  decltype(&::avcodec_free_context) free_context = nullptr;
  decltype(&::avcodec_send_packet) send_packet = nullptr;
  decltype(&::avcodec_receive_frame) receive_frame = nullptr;

 private:
  friend support::Result<std::shared_ptr<const CodecLibrary>> load_codec_library(const std::string&, const std::string&);
  CodecLibrary() = default;
  void* avutil_ = nullptr;
  void* avcodec_ = nullptr;
};

// The sonames this program was built against.
std::string avcodec_soname();
std::string avutil_soname();

// Loads both libraries (by soname, or by path in tests) and finds every function; the error says
// which library or function is missing: "the camera decoder needs libavcodec.so.59, which could
// not be loaded: <reason>".
support::Result<std::shared_ptr<const CodecLibrary>> load_codec_library(const std::string& avcodec = avcodec_soname(),
                                                                        const std::string& avutil = avutil_soname());

}  // namespace virtual_camera
