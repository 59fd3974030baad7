#include "launcher/session.hpp"

namespace qm_launcher {

void append_json_string(SecretText& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        if (c < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(std::string_view(escape, sizeof escape));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

SecretText Session::to_json() const {
  SecretText out;
  out.reserve(8192);
  out.push_back('{');
  if (const auto* identity = std::get_if<Identity>(&who)) {
    out.append("\"apiKey\":");
    append_json_string(out, identity->api_key.view());
    out.append(",\"refreshToken\":");
    append_json_string(out, identity->refresh_token.view());
  } else {
    out.append("\"dev\":");
    append_json_string(out, std::get<Dev>(who).name.view());
  }
  out.push_back('}');
  return out;
}

}  // namespace qm_launcher
