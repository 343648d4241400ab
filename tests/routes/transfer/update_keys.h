// Ed25519 keys and signatures for the update tests, made with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "util/base64.h"

namespace update_keys {

struct KeyPair {
    // Shared, so that copies of the pair use one key, which the last of them frees.
    std::shared_ptr<EVP_PKEY> key;
    std::string public_pem;
};

inline KeyPair make_key_pair() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) throw std::runtime_error("keygen failed");
    // Takes ownership right after the check, so that the key is freed even if a later step throws.
    KeyPair pair{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), {}};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, raw);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The pointer leads into the memory of the BIO, so the text is copied before BIO_free.
    pair.public_pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pair;
}

inline std::string sign(const KeyPair& keys, const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature has a fixed length of 64 bytes.
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // No digest is named because Ed25519 does its own hashing; for the same reason the message is
    // signed in one call and not in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, keys.key.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
}

inline std::string base64(const std::string& bytes) { return util::b64encode(bytes); }

}  // namespace update_keys
