#include "common/my_openssl_rsa.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

struct Pair
{
    std::string cert;
    std::string key;
};

Pair makePair(const std::string &cn = "Kolvo", const std::string &org = "Kolvo")
{
    Pair p;
    EXPECT_TRUE(TMyOpenSSLRSA::generateCertificate(p.cert, p.key, cn, org));
    return p;
}

X509 *parse(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

std::string nameEntries(const X509_NAME *name)
{
    std::string text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(e);
        text += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
        text += "=";
        text.append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value)));
        text += ASN1_STRING_type(value) == V_ASN1_PRINTABLESTRING || ASN1_STRING_type(value) == V_ASN1_UTF8STRING
                    ? ";"
                    : "?;";
    }
    return text;
}

} // namespace

TEST(Certificate, FieldsOfTheSelfSignedCertificate)
{
    const Pair p = makePair("Common Name", "Some Org");
    EXPECT_EQ(p.cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // Unencrypted PKCS#8.
    EXPECT_EQ(p.key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    X509 *x = parse(p.cert);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(nameEntries(X509_get_subject_name(x)), "C=US;O=Some Org;CN=Common Name;");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_ext_count(x), 0);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    int ageDays = 0;
    int ageSeconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&ageDays, &ageSeconds, X509_get0_notBefore(x), nullptr), 1);
    EXPECT_EQ(ageDays, 0);
    EXPECT_LE(ageSeconds, 60);

    EVP_PKEY *pub = X509_get0_pubkey(x);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537ul);
    BN_free(e);
    EXPECT_EQ(X509_verify(x, pub), 1);

    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    EXPECT_GT(BN_num_bits(serial), 100);
    BN_free(serial);
    X509_free(x);
}

TEST(Certificate, EachPairMatchesOnlyItself)
{
    const Pair a = makePair();
    const Pair b = makePair();
    EXPECT_NE(a.cert, b.cert);
    EXPECT_NE(a.key, b.key);

    X509 *xa = parse(a.cert);
    X509 *xb = parse(b.cert);
    ASSERT_TRUE(xa && xb);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa), X509_get0_serialNumber(xb)), 0);
    X509_free(xa);
    X509_free(xb);

    std::string encryptedKey;
    {
        BIO *in = BIO_new_mem_buf(a.key.data(), static_cast<int>(a.key.size()));
        EVP_PKEY *k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO *out = BIO_new(BIO_s_mem());
        static const char pass[] = "secret";
        ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, k, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
        char *data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        encryptedKey.assign(data, static_cast<std::size_t>(n));
        EVP_PKEY_free(k);
        BIO_free(in);
        BIO_free(out);
    }

    struct Case { const char *name; std::string cert; std::string key; bool ok; };
    const std::vector<Case> cases = {
        {"own key a", a.cert, a.key, true},
        {"own key b", b.cert, b.key, true},
        {"other's key", a.cert, b.key, false},
        {"other's key, reversed", b.cert, a.key, false},
        {"arguments swapped", a.key, a.cert, false},
        {"empty certificate", "", a.key, false},
        {"empty key", a.cert, "", false},
        {"garbage", "not a certificate", "not a key", false},
        {"cut certificate", a.cert.substr(0, a.cert.size() / 2), a.key, false},
        {"cut key", a.cert, a.key.substr(0, a.key.size() / 2), false},
        // Never asks for a pass phrase; an encrypted key is simply refused.
        {"encrypted key", a.cert, encryptedKey, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TMyOpenSSLRSA::checkCertificateAndPrivateKey(c.cert, c.key), c.ok);
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
}
