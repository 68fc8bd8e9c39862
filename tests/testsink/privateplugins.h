#pragma once
// A plugin directory for tests that stands for the system's own: every
// plugin of the system plugin directory except the KMS sink, whose
// "kmssink" the virtual board's display replaces. Use it as
//
//   GST_PLUGIN_SYSTEM_PATH=<makePrivatePluginDir(dir)>
//   GST_PLUGIN_PATH=<test sink plugin dir>:<board plugin dir>
//   GST_REGISTRY=<a registry file of these tests alone>
//
// before gst_init, or in the environment of a child process.

#include <string>

// The system plugin directory this build found (pkg-config).
std::string systemPluginDir();

// Fills dir (made if missing) with a symbolic link to each plugin library
// of the system plugin directory except libgstkms.so, drops links that no
// longer stand for one, and returns dir. Safe to call from processes
// running side by side on the same dir. Throws std::filesystem's
// filesystem_error when the directories cannot be read or written.
std::string makePrivatePluginDir(const std::string &dir);
