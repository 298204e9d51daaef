/*
 * Turns each case of the error variant into text by visiting it with one overload per case: most
 * cases give the text they carry, while a back-end status error becomes "Http", the status text
 * and the answering URL.
 */
#include "error.hpp"

#include "platform/http/client.hpp"

namespace zu_drel_antifraud_gateway::error {
namespace {

struct Text {
  std::string operator()(const HttpClientError& e) const { return e.error.text; }
  std::string operator()(const HttpStatusError& e) const {
    return "Http " + platform::http::status_text(e.response.status) + " from " + e.response.url;
  }
  std::string operator()(const JsonError& e) const { return e.error.text; }
  std::string operator()(const TarnStructureError& e) const {
    return drel::tarn::to_string(e.error);
  }
  std::string operator()(const OrgIdFailure& e) const { return e.error.text(); }
  std::string operator()(const BodyReadError& e) const { return e.text; }
  std::string operator()(const TextError& e) const { return e.text; }
};

}  // namespace

std::string to_string(const Error& error) { return std::visit(Text{}, error); }

}  // namespace zu_drel_antifraud_gateway::error
