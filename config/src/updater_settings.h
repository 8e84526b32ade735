// Update settings: the manifest's path on the maker's update server (whose host is in
// config/.env) and the public half of the project's own update-signing key pair (minisign,
// Ed25519). The secret half is kept off the repository by the release manager; tests sign with
// throw-away pairs of their own.
#pragma once

namespace morva::config {

inline constexpr const char* kUpdatePath = "/downloads/latest.json";
// Base64 of the key file "morva.pub" (its comment line and its key line).
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkMzOUFBMUVGQzZBQTA0MgpSV1JDb0dyOEhxbzV2QWNDcHNTTmFGWEU1Z0hJYjZBRm9FdXVIL3p6RUFZTFN6UG5LRkFCVERwaAo=";

}  // namespace morva::config
