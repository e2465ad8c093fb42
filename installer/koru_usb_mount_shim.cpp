/*
 * Holds one process-wide mount path under a mutex; the getter returns a copy.
 */
#include <mutex>
#include <string>
namespace { std::mutex g_m; std::string g_mount; }
std::string KORU_GetUsbMountPoint() { std::lock_guard<std::mutex> l(g_m); return g_mount; }
void KORU_SetUsbMountPoint(const std::string& p) { std::lock_guard<std::mutex> l(g_m); g_mount = p; }
