// The seam's libusb implementation on this machine: libusb's own error texts, and a listing
// that either works or reports libusb's status, without opening any device.
#include <gtest/gtest.h>

#include <regex>

#include "cable_transport/usb_device.h"

namespace {

namespace usb = cable_transport::usb;

TEST(LibusbSeam, ErrorTextsAreLibusbsOwn) {
  const std::vector<std::pair<int, std::string>> cases = {
      {usb::kErrorIo, "Input/Output Error"},
      {usb::kErrorAccess, "Access denied (insufficient permissions)"},
      {usb::kErrorNoDevice, "No such device (it may have been disconnected)"},
      {usb::kErrorTimeout, "Operation timed out"},
      {usb::kErrorPipe, "Pipe error"},
      {usb::kErrorOther, "Other error"},
      {-42, "Other error"},
      {7, "Other error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(usb::error_text(code), text) << code;
}

TEST(LibusbSeam, ListingWorksOrReportsAStatus) {
  auto backend = usb::libusb_backend();
  auto list = backend->device_list();
  if (!list) {
    EXPECT_LT(list.error(), 0);
    EXPECT_FALSE(usb::error_text(list.error()).empty());
    GTEST_SKIP() << "libusb cannot list devices here: " << usb::error_text(list.error());
  }
  const std::regex key(R"(\d{1,3}:\d{1,3})");
  for (auto& device : *list) {
    EXPECT_TRUE(std::regex_match(usb::device_key(*device), key));
    (void)device->device_descriptor();
  }
  // A second listing after the first released its references.
  EXPECT_TRUE(backend->device_list());
}

TEST(LibusbSeam, HotplugContextComesAndGoesCleanly) {
  auto backend = usb::libusb_backend();
  if (!backend->has_hotplug()) GTEST_SKIP() << "libusb has no hotplug support here";
  int events = 0;
  auto opened = backend->open_hotplug([&] { ++events; });
  if (!opened.context) GTEST_SKIP() << "no hotplug context here: " << usb::error_text(opened.error);
  const int rc = opened.context->handle_events(std::chrono::milliseconds(20));
  EXPECT_TRUE(rc == usb::kSuccess || rc == usb::kErrorInterrupted) << usb::error_text(rc);
  opened.context.reset();
}

}  // namespace
