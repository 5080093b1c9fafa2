#pragma once
// The setup window's texts, the same on every front end.
#include <string_view>

namespace vexil::enrollmentui {

inline constexpr std::string_view kTitle = "Vexil Setup";

inline constexpr std::string_view kProgressHeading = "Preparing secure access…";
inline constexpr std::string_view kProgressDetail = "Vexil is checking the signed installer before making any changes.";

inline constexpr std::string_view kSuccessHeading = "Vexil Daemon is ready";
inline constexpr std::string_view kThisDevice = "This device";
// "%s" is the device's name, or kThisDevice.
inline constexpr std::string_view kSuccessDetail = "%s is securely enrolled and online. This window will close automatically.";
// The same without the promise to close, where nothing closes (the terminal).
inline constexpr std::string_view kSuccessDetailTerminal = "%s is securely enrolled and online.";

inline constexpr std::string_view kFailureHeading = "Vexil needs attention";

inline constexpr int kButtonTryAgain = 1001;
inline constexpr int kButtonCopyDetails = 1002;
inline constexpr int kButtonClose = 1003;
inline constexpr std::string_view kTryAgainText = "Try again\nRepair the existing installation and check Bridge again.";
inline constexpr std::string_view kCopyDetailsText =
    "Copy technical details\nCopy the redacted attempt, health and startup report for your technician.";
inline constexpr std::string_view kCloseText = "Close\nKeep this installer so it can be tried again later.";

inline constexpr std::string_view kDetailsCopied =
    "Technical details copied. You can send them to your technician, retry, or close this window.";
inline constexpr std::string_view kClipboardBusy =
    "The clipboard is busy. Try copying again, or close this window and ask your technician for help.";

// Friendly messages, in the order they are chosen.
inline constexpr std::string_view kMessageNoError = "Vexil could not finish installing.";
inline constexpr std::string_view kMessageTechnicianRecovery =
    "Vexil preserved this device's enrollment, but it needs technician recovery. Copy technical details; retrying "
    "or rebooting does not change migration or release quarantine.";
inline constexpr std::string_view kMessageConnect =
    "Vexil Daemon was installed but secure health was not confirmed. Copy technical details for your technician "
    "before retrying.";
inline constexpr std::string_view kMessageVerify =
    "Vexil could not verify this installer. Copy technical details and download a fresh signed copy from Vexil "
    "Bridge.";
inline constexpr std::string_view kMessageRegister =
    "Vexil could not register this device. Copy technical details and ask the installer issuer to check "
    "connectivity and enrollment validity.";
inline constexpr std::string_view kMessageOtherStage =
    "Vexil could not finish installing. Copy technical details; the existing enrollment is preserved for repair.";
inline constexpr std::string_view kMessageSpentInstaller =
    "This one-use installer has expired or was already used. Create a replacement in Vexil Bridge.";
inline constexpr std::string_view kMessageHealthAcknowledgement =
    "Vexil Daemon was installed but has not connected securely yet. Try again to repair and recheck it.";
inline constexpr std::string_view kMessageBridgeUnreachable =
    "Vexil could not reach Bridge. Check the internet connection and try again.";
inline constexpr std::string_view kMessageRetryable =
    "Vexil could not finish installing. You can try again without creating another device.";
inline constexpr std::string_view kMessageUnverifiedInstaller =
    "Windows could not verify this Vexil installer. Download a fresh copy from Vexil Bridge.";

inline constexpr std::string_view kDetailsUnavailable =
    "Vexil enrollment report unavailable; arbitrary error text was withheld.";
inline constexpr std::string_view kDetailsUnclassified =
    "Unclassified error text withheld. Copy the structured enrollment report, when available.";

}  // namespace vexil::enrollmentui
