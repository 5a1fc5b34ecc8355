// keyring-fill COUNT PREFIX: stores COUNT items in the default keyring collection, each with the
// attributes service "ssh-agent" and account PREFIX followed by the item's number, and a random
// passphrase of its own (read from /dev/urandom, never printed). One process and one Secret
// Service session for all of them: 2,000 runs of secret-tool would take minutes.
//
// The attributes are those of `secret-tool store ... service ssh-agent account PATH`, under a
// schema of this program's own; a search by attributes alone finds the items whatever their
// schema.

#include <libsecret/secret.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct FileClose
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};
struct ErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};

// 16 random bytes as hex, wiped by the caller.
bool randomPassphrase(std::FILE *random, std::array<char, 33> &out)
{
    std::array<unsigned char, 16> bytes{};
    if (std::fread(bytes.data(), 1, bytes.size(), random) != bytes.size())
        return false;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    out[32] = '\0';
    explicit_bzero(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long count = 0;
    if (argc != 3 ||
        std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), count).ec != std::errc() ||
        count < 0) {
        std::fprintf(stderr, "usage: keyring-fill COUNT PREFIX\n");
        return 2;
    }
    const std::string prefix = argv[2];

    const std::unique_ptr<std::FILE, FileClose> random(std::fopen("/dev/urandom", "rb"));
    if (!random) {
        std::perror("keyring-fill: /dev/urandom");
        return 1;
    }

    static const SecretSchema schema = {"org.keyhaven.BenchItem",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};

    std::array<char, 33> passphrase{};
    for (long i = 0; i < count; ++i) {
        const std::string account = prefix + std::to_string(i);
        const std::string label = "Keyhaven bench item " + std::to_string(i);
        if (!randomPassphrase(random.get(), passphrase)) {
            std::fprintf(stderr, "keyring-fill: short read from /dev/urandom\n");
            return 1;
        }
        GError *raw = nullptr;
        const gboolean stored = secret_password_store_sync(
            &schema, SECRET_COLLECTION_SESSION, label.c_str(), passphrase.data(), nullptr, &raw,
            "service", "ssh-agent", "account", account.c_str(), nullptr);
        const std::unique_ptr<GError, ErrorFree> error(raw);
        explicit_bzero(passphrase.data(), passphrase.size());
        if (!stored) {
            std::fprintf(stderr, "keyring-fill: item %ld: %s\n", i,
                         error ? error->message : "not stored");
            return 1;
        }
    }
    return 0;
}
