/*
 * Stores, reads and deletes one text per (service, account) pair through libsecret's blocking
 * calls. open makes a service proxy with a session, and the Entry owns that one reference until it
 * is moved from or destroyed. Each operation builds a fresh attribute table and error box, makes
 * one call to the service and turns its error into a Result; an absent entry is an ordinary
 * answer, not an error.
 */
#include "platform/secrets/secrets.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace tarnvale::platform::secrets {

namespace {

// Entries carry the two attributes "service" and "account" under this schema.
const SecretSchema* schema() {
  // Static, so the pointer given out stays valid for every call. The entry with the null name ends
  // the attribute list.
  static const SecretSchema s = {
      "com.tarnvale.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

constexpr const char* CONTENT_TYPE = "text/plain";

// Owns a GError and gives its message (never the secret: libsecret's messages do not carry values).
struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
  std::string text() const {
    if (!error || !error->message) return "unknown error";
    return error->message;
  }
};

// The attribute table for one pair; the texts must outlive it.
struct Attributes {
  GHashTable* table;
  // The table gets no destroy functions, so it holds bare pointers and frees neither keys nor
  // values; the const_casts only satisfy the signature.
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

SecretService* as_service(void* p) { return static_cast<SecretService*>(p); }

}  // namespace

Entry::Entry(void* service, std::string service_name, std::string account)
    : service_(service), service_name_(std::move(service_name)), account_(std::move(account)) {}

// Leaves null behind, so the moved-from handle's destructor does not release the reference a
// second time.
Entry::Entry(Entry&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)),
      service_name_(std::move(other.service_name_)),
      account_(std::move(other.account_)) {}

Entry& Entry::operator=(Entry&& other) noexcept {
  // Without this test a self-move would unref the service and then keep the dangling pointer.
  if (this != &other) {
    if (service_) g_object_unref(as_service(service_));
    service_ = std::exchange(other.service_, nullptr);
    service_name_ = std::move(other.service_name_);
    account_ = std::move(other.account_);
  }
  return *this;
}

Entry::~Entry() {
  if (service_) g_object_unref(as_service(service_));
}

Result<Entry> Entry::open(std::string service, std::string account) {
  ErrorBox err;
  // A private proxy rather than libsecret's shared one: nothing outlives the call, so a restarted
  // Secret Service is found again by the next call.
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              nullptr, &err.error);
  if (!s) return make_error(err.text());
  return Entry(s, std::move(service), std::move(account));
}

Result<std::optional<std::string>> Entry::get_password() {
  Attributes attrs(service_name_, account_);
  ErrorBox err;
  SecretValue* value = secret_service_lookup_sync(as_service(service_), schema(), attrs.table, nullptr, &err.error);
  // The error is looked at first, because a null value alone means that nothing is stored for the
  // pair.
  if (err.error) {
    if (value) secret_value_unref(value);
    return make_error(err.text());
  }
  if (!value) return std::optional<std::string>{};  // no such entry
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    secret_value_unref(value);
    return make_error("the stored secret is not valid UTF-8 text");
  }
  // Copies the bytes while value is still held: data points into it and goes with the unref.
  std::optional<std::string> out(std::in_place, data, length);
  secret_value_unref(value);
  return out;
}

Result<void> Entry::set_password(std::string_view password) {
  Attributes attrs(service_name_, account_);
  ErrorBox err;
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), CONTENT_TYPE);
  std::string label = fmt::format("{} ({})", service_name_, account_);
  gboolean ok = secret_service_store_sync(as_service(service_), schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value, nullptr, &err.error);
  // Released on success and failure alike, hence before ok is looked at.
  secret_value_unref(value);
  if (!ok) return make_error(err.text());
  return {};
}

Result<bool> Entry::delete_entry() {
  Attributes attrs(service_name_, account_);
  ErrorBox err;
  gboolean deleted = secret_service_clear_sync(as_service(service_), schema(), attrs.table, nullptr, &err.error);
  // A false result covers both nothing deleted and a failed call; only the error tells them apart.
  if (err.error) return make_error(err.text());
  return deleted ? true : false;
}

}  // namespace tarnvale::platform::secrets
