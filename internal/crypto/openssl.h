// Ownership of OpenSSL objects and the texts of OpenSSL failures, for every user of
// OpenSSL in this codebase: one deleter style, one error text, one way to stop on a
// failure that only a broken installation produces.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::crypto {

// FreeWith calls an OpenSSL free function; its return value, if any, is dropped.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Ptr owns an OpenSSL object and frees it with Free, as in Ptr<X509, X509_free>. The
// aliases below name the types in use; add one beside them rather than a private
// deleter.
template <typename T, auto Free>
using Ptr = std::unique_ptr<T, FreeWith<Free>>;

using BioPtr = Ptr<BIO, BIO_free_all>;
using BnPtr = Ptr<BIGNUM, BN_free>;
using DecoderCtxPtr = Ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtxPtr = Ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PKeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using X509ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using X509NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using X509Ptr = Ptr<X509, X509_free>;
using X509ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using X509StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509StorePtr = Ptr<X509_STORE, X509_STORE_free>;

// OpenSSLError drains OpenSSL's error queue of this thread into one error,
// "WHAT: REASON", where the reason is that of the earliest entry (the root cause).
core::Error OpenSSLError(std::string_view what);

// Broken is the one handling of an OpenSSL call that cannot fail on a working
// installation: a digest or key derivation of the default provider, or the small
// allocation it needs. It writes "kelpo: OpenSSL cannot WHAT: REASON (broken
// installation)" to standard error and aborts. A process whose digests or keys may be
// wrong must not go on, and such a failure is no input a caller could handle.
[[noreturn]] void Broken(std::string_view what);

}  // namespace kelpo::crypto
