/*
 * Writes the session as compact JSON into a SecretText: the API key and refresh token for an
 * identity, or only the name for a dev session. Each value goes through the JSON string writer,
 * which escapes it.
 */
#include "launcher/session.hpp"

#include "base/json/json.hpp"

namespace qm_launcher {

SecretText Session::to_json() const {
  SecretText out;
  out.reserve(8192);
  out.push_back('{');
  if (const auto* identity = std::get_if<Identity>(&who)) {
    out.append("\"apiKey\":");
    qm::json::write_string(out, identity->api_key.view());
    out.append(",\"refreshToken\":");
    qm::json::write_string(out, identity->refresh_token.view());
  } else {
    out.append("\"dev\":");
    qm::json::write_string(out, std::get<Dev>(who).name.view());
  }
  out.push_back('}');
  return out;
}

}  // namespace qm_launcher
