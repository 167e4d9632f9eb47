#include "virtual_camera/codec_library.h"

#include <dlfcn.h>

namespace virtual_camera {
namespace {

std::string last_dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown reason";
}

template <class F>
bool find(void* library, const char* name, F& into, std::string& missing) {
  ::dlerror();
  into = reinterpret_cast<F>(::dlsym(library, name));
  if (!into && missing.empty()) missing = name;
  return into != nullptr;
}

}  // namespace

CodecLibrary::~CodecLibrary() {
  if (avcodec_) ::dlclose(avcodec_);
  if (avutil_) ::dlclose(avutil_);
}

std::string avcodec_soname() { return ORBALUNE_AVCODEC_SONAME; }
std::string avutil_soname() { return ORBALUNE_AVUTIL_SONAME; }

support::Result<std::shared_ptr<const CodecLibrary>> load_codec_library(const std::string& avcodec, const std::string& avutil) {
  std::shared_ptr<CodecLibrary> lib(new CodecLibrary());
  const auto needs = [](const std::string& name, const std::string& why) {
    return support::fail("the camera decoder needs " + name + ", which could not be loaded: " + why);
  };
  // Once loaded they stay (RTLD_NODELETE): unloading would leave behind what they allocate for
  // themselves as they load, and the next camera start would pay for the load again.
  lib->avutil_ = ::dlopen(avutil.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib->avutil_) return needs(avutil, last_dl_error());
  lib->avcodec_ = ::dlopen(avcodec.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib->avcodec_) return needs(avcodec, last_dl_error());
  std::string missing;
  find(lib->avutil_, "av_log_set_level", lib->log_set_level, missing);
  find(lib->avutil_, "av_frame_alloc", lib->frame_alloc, missing);
  find(lib->avutil_, "av_frame_free", lib->frame_free, missing);
  find(lib->avutil_, "av_frame_unref", lib->frame_unref, missing);
  if (!missing.empty()) return needs(avutil, "it has no " + missing);
  find(lib->avcodec_, "av_packet_alloc", lib->packet_alloc, missing);
  find(lib->avcodec_, "av_packet_free", lib->packet_free, missing);
  find(lib->avcodec_, "av_packet_unref", lib->packet_unref, missing);
  find(lib->avcodec_, "avcodec_find_decoder_by_name", lib->find_decoder_by_name, missing);
  find(lib->avcodec_, "avcodec_alloc_context3", lib->alloc_context3, missing);
  find(lib->avcodec_, "avcodec_open2", lib->open2, missing);
  find(lib->avcodec_, "avcodec_free_context", lib->free_context, missing);
  find(lib->avcodec_, "avcodec_send_packet", lib->send_packet, missing);
  find(lib->avcodec_, "avcodec_receive_frame", lib->receive_frame, missing);
  if (!missing.empty()) return needs(avcodec, "it has no " + missing);
  return std::shared_ptr<const CodecLibrary>(std::move(lib));
}

}  // namespace virtual_camera
