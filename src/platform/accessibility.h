// The Accessibility trust of this process (AXIsProcessTrusted and
// AXIsProcessTrustedWithOptions), as the simulated Mac offers it.
//
// State key "permissions": {"accessibility": bool}, default true (the same key the fallback
// input library reads). A prompting call journals "accessibility.is_trusted" {"prompt":true};
// a silent one journals nothing.
#pragma once

namespace platform::accessibility {

// Whether the process may post events through the accessibility interfaces. With `prompt`, the
// system shows its Accessibility prompt when the process is not trusted.
bool is_trusted(bool prompt);

}  // namespace platform::accessibility
