// One quick check per third-party library, so a broken install shows at once.
#include <ada.h>
#include <openssl/evp.h>
#include <png.h>
#include <quickjs.h>
#include <re2/re2.h>
#include <sodium.h>
#include <uuid/uuid.h>

#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(QuickJs, RunsStrictScriptWithPromiseUnderLimits) {
  JSRuntime* rt = JS_NewRuntime();
  ASSERT_NE(rt, nullptr);
  JS_SetMemoryLimit(rt, 16 * 1024 * 1024);
  JS_SetMaxStackSize(rt, 1024 * 1024);
  int interrupts = 0;
  JS_SetInterruptHandler(
      rt, [](JSRuntime*, void* opaque) { return ++*static_cast<int*>(opaque) > 100 ? 1 : 0; }, &interrupts);
  JSContext* ctx = JS_NewContext(rt);
  ASSERT_NE(ctx, nullptr);

  const char* src =
      "'use strict'; globalThis.out = 0;"
      "(async () => { const v = await Promise.resolve(20); globalThis.out = v + 22; })();";
  JSValue r = JS_Eval(ctx, src, std::strlen(src), "<smoke>", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  ASSERT_FALSE(JS_IsException(r));
  JS_FreeValue(ctx, r);
  JSContext* job_ctx = nullptr;
  while (JS_ExecutePendingJob(rt, &job_ctx) > 0) {
  }
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue out = JS_GetPropertyStr(ctx, global, "out");
  int32_t value = 0;
  JS_ToInt32(ctx, &value, out);
  EXPECT_EQ(value, 42);
  JS_FreeValue(ctx, out);
  JS_FreeValue(ctx, global);

  // An endless loop is stopped by the interrupt handler.
  const char* loop = "for(;;){}";
  JSValue l = JS_Eval(ctx, loop, std::strlen(loop), "<loop>", JS_EVAL_TYPE_GLOBAL);
  EXPECT_TRUE(JS_IsException(l));
  JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeValue(ctx, l);

  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

TEST(Ada, ParsesAndSerialisesUrl) {
  auto url = ada::parse<ada::url_aggregator>("HTTPS://Example.COM:443/a/../b?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->get_href(), "https://example.com/b?x=1#f");
  EXPECT_FALSE(ada::parse<ada::url_aggregator>("not a url"));
}

TEST(Re2, CaseInsensitivePatternWithMemoryBudget) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_max_mem(1 << 20);
  RE2 re("héllo\\s+wörld", options);
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(RE2::PartialMatch("say HÉLLO   WÖRLD!", re));
  RE2 bad("(", options);
  EXPECT_FALSE(bad.ok());
}

TEST(Sodium, SignsAndVerifiesFromSeed) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char seed[crypto_sign_SEEDBYTES] = {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed), 0);
  // RFC 8032 test vector 1 uses a different seed; the all-zero seed's public
  // key is well known.
  char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  EXPECT_STREQ(hex, "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  const unsigned char msg[] = "message";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
  EXPECT_EQ(crypto_sign_verify_detached(sig, msg, sizeof msg, pk), 0);
  sig[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig, msg, sizeof msg, pk), 0);
}

TEST(Crypto, Sha256KnownVector) {
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &len, EVP_sha256(), nullptr), 1);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Png, RoundTripsRgbaImage) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(3 * 2 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<unsigned char> encoded(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), 0, nullptr));

  png_image back{};
  back.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&back, encoded.data(), size));
  back.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> decoded(PNG_IMAGE_SIZE(back));
  ASSERT_TRUE(png_image_finish_read(&back, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, pixels);
}

TEST(Uuid, GeneratesVersion4) {
  uuid_t id;
  uuid_generate_random(id);
  EXPECT_EQ(id[6] >> 4, 4);
  EXPECT_EQ(id[8] & 0xC0, 0x80);
}

TEST(Json, ParsesAndDumps) {
  auto j = nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":null})");
  EXPECT_EQ(j.dump(), R"({"a":null,"b":[1,2.5,"x"]})");
  EXPECT_TRUE(j["b"][0].is_number_unsigned());
  EXPECT_TRUE(j["b"][1].is_number_float());
}

TEST(Asio, CoroutinesOnMultiThreadedContext) {
  asio::io_context io;
  std::atomic<int> done{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 32; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
          {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  EXPECT_EQ(done.load(), 32);
  EXPECT_GE(threads.size(), 1u);
}

}  // namespace
