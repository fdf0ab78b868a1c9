#include "p2p/net/quic_conn.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "p2p/net/wake.hpp"

namespace p2p::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// TLS 1.3 only, the AEADs QUIC defines, and no middlebox compatibility mode (RFC 9001 8.4).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";
constexpr size_t kTxBuffer = 65536;
// Received and queued bytes live in blocks of this size, so that a stream's buffers cost a
// few allocations per window rather than one per packet.
constexpr size_t kChunk = 64 * 1024;
// Packets written in one go before the connection lets the network thread read again.
constexpr size_t kBurstPackets = 64;
constexpr size_t kMaxVecs = 16;

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point fromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ts))));
}

std::string cidKey(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_cid randomCid() {
  ngtcp2_cid cid;
  cid.datalen = QuicEndpoint::kCidLength;
  RAND_bytes(cid.data, static_cast<int>(cid.datalen));
  return cid;
}

ngtcp2_path pathOf(const Udp::endpoint& local, const Udp::endpoint& remote) {
  ngtcp2_path p{};
  p.local.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

std::string alertName(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : "alert " + std::to_string(alert);
}

// A block of kChunk bytes whose address never changes: ngtcp2 keeps pointers into queued
// stream data until the peer acknowledges it.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

}  // namespace

// Blocks that streams of one connection emptied, kept for the next ones: a bulk transfer
// passes every byte through a block on each side, and fresh blocks of this size come from
// mmap, so allocating them anew costs page faults on every one.
class QuicConn::ChunkPool {
 public:
  Chunk get() {
    if (free_.empty()) return Chunk{std::make_unique_for_overwrite<uint8_t[]>(kChunk), 0};
    Chunk c{std::move(free_.back()), 0};
    free_.pop_back();
    return c;
  }
  void put(Chunk&& c) {
    if (c.data && free_.size() < kKeep) free_.push_back(std::move(c.data));
  }
  void putAll(std::deque<Chunk>& q) {
    for (Chunk& c : q) put(std::move(c));
    q.clear();
  }

 private:
  // Enough for the blocks a transfer frees between two refills (an ACK or a read frees a
  // few at a time); an idle connection holds no more than this.
  static constexpr size_t kKeep = 32;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

namespace {

void append(QuicConn::ChunkPool& pool, std::deque<Chunk>& q, BytesView in) {
  while (!in.empty()) {
    if (q.empty() || q.back().size == kChunk) q.push_back(pool.get());
    Chunk& c = q.back();
    const size_t n = std::min(in.size(), kChunk - c.size);
    std::memcpy(c.data.get() + c.size, in.data(), n);
    c.size += n;
    in = in.subspan(n);
  }
}

}  // namespace

struct QuicConn::ConnRef : ngtcp2_crypto_conn_ref {};

struct QuicConn::StreamState {
  StreamState(asio::any_io_executor ex, int64_t id, ChunkPool& pool)
      : id(id), pool(pool), readWake(ex), writeWake(ex) {}

  int64_t id;
  ChunkPool& pool;
  QuicStream* owner = nullptr;  // null once the stream object was dropped
  // Received, not yet read: `recv` from `recvPos` in its first block.
  std::deque<Chunk> recv;
  size_t recvPos = 0;
  size_t recvBytes = 0;
  // A reader waiting in readSome with nothing queued: what arrives goes straight into its
  // buffer (`direct` bytes so far), sparing a copy through a block.
  std::span<uint8_t> waiting;
  size_t direct = 0;
  bool recvFin = false;
  bool recvReset = false;
  // Queued for sending: stream offsets [sendBase, end) are in `send`; [sendBase, acked) is
  // acknowledged (only the first block's part of it is still held), [sent, end) unsent.
  std::deque<Chunk> send;
  uint64_t sendBase = 0;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t end = 0;
  bool finQueued = false;
  bool finSent = false;
  bool writeStopped = false;  // the peer sent STOP_SENDING
  bool localReset = false;
  bool ngClosed = false;  // ngtcp2 is done with the stream
  bool queued = false;    // in sendable_
  bool blocked = false;   // flow control: waiting for MAX_STREAM_DATA
  asio::steady_timer readWake;
  asio::steady_timer writeWake;

  bool wantsSend() const {
    return !localReset && !writeStopped && !ngClosed && !blocked &&
           (sent < end || (finQueued && !finSent));
  }

  size_t unsent(ngtcp2_vec* vec, size_t max) const {
    size_t n = 0;
    uint64_t off = sendBase;
    for (const Chunk& c : send) {
      const uint64_t chunkEnd = off + c.size;
      if (chunkEnd > sent && n < max) {
        const size_t skip = sent > off ? static_cast<size_t>(sent - off) : 0;
        vec[n].base = c.data.get() + skip;
        vec[n].len = c.size - skip;
        ++n;
      }
      off = chunkEnd;
    }
    return n;
  }

  void ack(uint64_t upTo) {
    acked = std::max(acked, upTo);
    while (!send.empty() && sendBase + send.front().size <= acked) {
      sendBase += send.front().size;
      pool.put(std::move(send.front()));
      send.pop_front();
    }
  }

  size_t take(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size() && got < recvBytes && !recv.empty()) {
      Chunk& c = recv.front();
      const size_t n = std::min(buf.size() - got, c.size - recvPos);
      if (n == 0) break;  // the last block, read to its end; more will be appended to it
      std::memcpy(buf.data() + got, c.data.get() + recvPos, n);
      got += n;
      recvPos += n;
      if (recvPos == c.size && (recv.size() > 1 || c.size == kChunk)) {
        pool.put(std::move(c));
        recv.pop_front();
        recvPos = 0;
      }
    }
    recvBytes -= got;
    if (recvBytes == 0 && !recv.empty() && recvPos == recv.front().size) {
      pool.putAll(recv);
      recvPos = 0;
    }
    return got;
  }
};

// The ngtcp2 callbacks: each finds its connection and records the event.
struct QuicCallbacks {
  static QuicConn* of(void* user) { return static_cast<QuicConn*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConn*>(ref->user_data)->conn_;
  }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    RAND_bytes(dest, static_cast<int>(len));
  }

  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* c = of(user);
    cid->datalen = cidlen;
    if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->endpoint_->resetToken(BytesView(cid->data, cid->datalen), token);
    auto key = cidKey(*cid);
    c->endpoint_->addRoute(key, c);
    c->routes_.push_back(std::move(key));
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = of(user);
    const auto key = cidKey(*cid);
    c->endpoint_->removeRoute(key);
    std::erase(c->routes_, key);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = of(user);
    c->handshakeDone_ = true;
    c->handshakeWake_.cancel();
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
    auto* c = of(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // libp2p uses bidirectional streams only
    c->streams_[id] = std::make_unique<QuicConn::StreamState>(c->ex_, id, *c->pool_);
    c->inbound_.push_back(std::shared_ptr<QuicStream>(new QuicStream(c->shared_from_this(), id)));
    return 0;
  }

  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* user, void*) {
    auto* c = of(user);
    auto* s = c->state(id);
    if (s == nullptr || s->owner == nullptr || s->localReset) {
      // Nobody will read it: give the window back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    BytesView in(data, len);
    if (!in.empty() && s->recvBytes == 0 && s->direct < s->waiting.size()) {
      const size_t n = std::min(in.size(), s->waiting.size() - s->direct);
      std::memcpy(s->waiting.data() + s->direct, in.data(), n);
      s->direct += n;
      in = in.subspan(n);
    }
    append(s->pool, s->recv, in);
    s->recvBytes += in.size();
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvFin = true;
    s->readWake.cancel();
    return 0;
  }

  static int acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    if (auto* s = of(user)->state(id)) {
      s->ack(offset + len);
      s->writeWake.cancel();
    }
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto* c = of(user);
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    auto* s = c->state(id);
    if (s == nullptr) return 0;
    s->ngClosed = true;
    if (s->owner == nullptr) {
      c->streams_.erase(id);
      return 0;
    }
    s->readWake.cancel();
    s->writeWake.cancel();
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    if (auto* s = of(user)->state(id)) {
      s->recvReset = true;
      s->readWake.cancel();
      s->writeWake.cancel();
    }
    return 0;
  }

  static int stopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    if (auto* s = of(user)->state(id)) {
      s->writeStopped = true;
      s->writeWake.cancel();
    }
    return 0;
  }

  static int extendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    auto* c = of(user);
    if (auto* s = c->state(id)) {
      s->blocked = false;
      c->markSendable(*s);
    }
    return 0;
  }

  static int extendStreams(ngtcp2_conn*, uint64_t, void* user) {
    of(user)->openWake_.cancel();
    return 0;
  }

  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<QuicConn*>(ref->user_data)->verifyPeer(session);
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newCid;
    cb.remove_connection_id = removeCid;
    cb.handshake_completed = handshakeCompleted;
    cb.stream_open = streamOpen;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = acked;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = stopSending;
    cb.extend_max_stream_data = extendStreamData;
    cb.extend_max_local_streams_bidi = extendStreams;
    return cb;
  }
};

QuicConn::QuicConn(std::shared_ptr<QuicEndpoint> endpoint, const Udp::endpoint& remote,
                   const PrivateKey& identity, const QuicConfig& config, bool server)
    : ex_(endpoint->executor()),
      endpoint_(std::move(endpoint)),
      remote_(remote),
      identity_(identity),
      config_(config),
      server_(server),
      ref_(std::make_unique<ConnRef>()),
      pool_(std::make_unique<ChunkPool>()),
      timer_(ex_, Clock::time_point::max()),
      handshakeWake_(ex_),
      openWake_(ex_),
      txBuf_(std::make_unique_for_overwrite<uint8_t[]>(kTxBuffer)) {
  ref_->get_conn = QuicCallbacks::getConn;
  ref_->user_data = this;
  endpoint_->connectionAdded();
  tookEndpoint_ = true;
}

QuicConn::~QuicConn() {
  if (!closed_) finish(Error(ErrorKind::kCancelled, "connection dropped"));
  streams_.clear();
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<QuicConn>> QuicConn::dial(std::shared_ptr<QuicEndpoint> endpoint,
                                                 const Udp::endpoint& remote,
                                                 const PrivateKey& identity, PeerId expected,
                                                 const QuicConfig& config) {
  auto c = std::shared_ptr<QuicConn>(new QuicConn(std::move(endpoint), remote, identity, config,
                                                  /*server=*/false));
  c->expected_ = std::move(expected);
  if (auto st = c->setUp(nullptr); !st) {
    c->finish(st.error());
    return fail(st.error());
  }
  asio::co_spawn(c->ex_, c->timerLoop(c), asio::detached);
  c->flush();
  return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::accept(std::shared_ptr<QuicEndpoint> endpoint,
                                                   const QuicInitial& initial,
                                                   const PrivateKey& identity,
                                                   const QuicConfig& config) {
  auto c = std::shared_ptr<QuicConn>(
      new QuicConn(std::move(endpoint), initial.from, identity, config, /*server=*/true));
  if (auto st = c->setUp(&initial); !st) {
    c->finish(st.error());
    return fail(st.error());
  }
  asio::co_spawn(c->ex_, c->timerLoop(c), asio::detached);
  for (const Bytes& pkt : initial.packets) {
    if (c->closed_) break;
    c->onDatagram(pkt, initial.from);
  }
  if (c->error_) return fail(*c->error_);
  return c;
}

Status QuicConn::setUp(const QuicInitial* initial) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.max_window = config_.maxConnWindow;
  // Stream windows do not auto-tune. ngtcp2 0.12 queues a MAX_STREAM_DATA frame before it
  // knows the frame fits the packet, and records the new limit only once it does; a frame
  // that waits for the next packet then tells the peer more than the connection enforces,
  // and the peer's data beyond the old limit closes the connection as a flow-control error
  // (seen with many streams through a lossy link; fixed upstream in 0.19). A stream that
  // stays in the send queue writes a fresh frame at the next packet, which records at least
  // the waiting frame's limit unless auto-tuning added to it; so the windows start at their
  // largest and stay there, while the connection window, whose frames are recorded first,
  // still grows and bounds what all streams hold together.
  settings.max_stream_window = 0;
  // BBR rather than ngtcp2's default CUBIC: CUBIC reads every lost packet as congestion, and
  // through a 50 ms path with 1 % random loss it moved 0.43 MB/s where BBR moved 12 MB/s
  // (bench/quic_loss.sh); on loopback the two are alike. BBR v2 did a little better on loss
  // but cost a fifth of the loopback rate.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.handshakeTimeout).count());
  // On loopback the path is the device itself: datagrams as large as its MTU allows cost a
  // fraction of the per-packet work (crypto calls, ACKs, system calls) of 1452-byte ones.
  // The peer's max_udp_payload_size still bounds them.
  if (const size_t limit = QuicEndpoint::loopbackPayloadLimit(remote_); limit > 0) {
    settings.max_tx_udp_payload_size = std::min(limit, kTxBuffer);
    settings.no_tx_udp_payload_size_shaping = 1;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config_.maxStreams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = config_.maxStreamWindow;
  params.initial_max_stream_data_bidi_remote = config_.maxStreamWindow;
  params.initial_max_data = config_.connWindow;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.idleTimeout).count());
  params.active_connection_id_limit = 4;
  // Packets go to the address the connection started with, so peers are asked not to move
  // to another one on their own.
  params.disable_active_migration = 1;

  const ngtcp2_callbacks cb = QuicCallbacks::make(server_);
  const ngtcp2_path path = pathOf(endpoint_->localEndpoint(), remote_);
  const ngtcp2_cid scid = randomCid();
  int rv = 0;
  if (server_) {
    ngtcp2_pkt_hd hd;
    const Bytes& first = initial->packets.front();
    if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) {
      return fail(ErrorKind::kProtocol, "quic: not an Initial packet");
    }
    params.original_dcid = hd.dcid;
    // The token of the connection ID the server starts with travels in its parameters.
    params.stateless_reset_token_present = 1;
    endpoint_->resetToken(BytesView(scid.data, scid.datalen), params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                nullptr, this);
    if (rv == 0) {
      endpoint_->addRoute(initial->dcid, this);
      routes_.push_back(initial->dcid);
    }
  } else {
    const ngtcp2_cid dcid = randomCid();
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) {
    conn_ = nullptr;
    return fail(ErrorKind::kInternal, std::string("quic: ") + ngtcp2_strerror(rv));
  }
  endpoint_->addRoute(cidKey(scid), this);
  routes_.push_back(cidKey(scid));
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(config_.keepAlive).count()));
  return setUpTls();
}

Status QuicConn::setUpTls() {
  auto cert =
      config_.certificate ? config_.certificate(identity_) : tls::makeCertificate(identity_);
  if (!cert) return fail(cert.error().withContext("quic: certificate"));
  auto gfail = [](std::string_view what, int rc) {
    return fail(ErrorKind::kInternal, "quic: " + std::string(what) + ": " + gnutls_strerror(rc));
  };
  int rc = gnutls_certificate_allocate_credentials(&cred_);
  if (rc < 0) return gfail("credentials", rc);
  const gnutls_datum_t certDatum{cert->certDer.data(), static_cast<unsigned>(cert->certDer.size())};
  const gnutls_datum_t keyDatum{cert->keyDer.data(), static_cast<unsigned>(cert->keyDer.size())};
  rc = gnutls_certificate_set_x509_key_mem2(cred_, &certDatum, &keyDatum, GNUTLS_X509_FMT_DER,
                                            nullptr, 0);
  if (rc < 0) return gfail("loading certificate", rc);
  gnutls_certificate_set_verify_function(cred_, QuicCallbacks::verify);

  // A client offers one key share, X25519, which every libp2p QUIC peer takes: GnuTLS would
  // otherwise make a P-256 share as well, a key generation on the way to the first packet.
  rc = gnutls_init(&session_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) |
                                  GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET);
  if (rc < 0) return gfail("TLS session", rc);
  rc = gnutls_priority_set_direct(session_, kPriority, nullptr);
  if (rc < 0) return gfail("TLS priorities", rc);
  rc = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
               : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rc != 0) return fail(ErrorKind::kInternal, "quic: configuring the TLS session");
  gnutls_session_set_ptr(session_, static_cast<ngtcp2_crypto_conn_ref*>(ref_.get()));
  rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rc < 0) return gfail("TLS credentials", rc);
  // Both sides prove their identity: the server asks for the client's certificate.
  if (server_) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(config_.alpn.data()),
                            static_cast<unsigned>(config_.alpn.size())};
  rc = gnutls_alpn_set_protocols(session_, &alpn, 1, server_ ? GNUTLS_ALPN_MANDATORY : 0);
  if (rc < 0) return gfail("ALPN", rc);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

int QuicConn::verifyPeer(gnutls_session_int* session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    tlsError_ = Error(ErrorKind::kProtocol, "quic: peer sent no certificate");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (n != 1) {
    tlsError_ = Error(ErrorKind::kProtocol, "quic: peer sent a chain, not one certificate");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto id = tls::verifyCertificate(BytesView(certs[0].data, certs[0].size),
                                   std::chrono::system_clock::now());
  if (!id) {
    tlsError_ = id.error().withContext("quic");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (expected_ && *id != *expected_) {
    tlsError_ =
        Error(ErrorKind::kPermissionDenied, "quic: peer ID mismatch: expected " +
                                                expected_->toBase58() + ", got " + id->toBase58());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  peer_ = std::move(*id);
  return 0;
}

Task<Result<PeerId>> QuicConn::handshake() {
  for (;;) {
    if (error_) co_return fail(*error_);
    if (handshakeDone_) break;
    if (!co_await waitWake(handshakeWake_)) {
      co_return fail(ErrorKind::kCancelled, "quic handshake: cancelled");
    }
  }
  if (!peer_) {
    closeWithError(Error(ErrorKind::kProtocol, "quic: peer proved no identity"), true);
    co_return fail(*error_);
  }
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session_, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != config_.alpn) {
    closeWithError(Error(ErrorKind::kProtocol, "quic: peer did not agree to ALPN " + config_.alpn),
                   true);
    co_return fail(*error_);
  }
  co_return *peer_;
}

void QuicConn::start(InboundHandler onInbound, ClosedHandler onClosed) {
  onInbound_ = std::move(onInbound);
  onClosed_ = std::move(onClosed);
  started_ = true;
  if (closed_) {
    inbound_.clear();
    if (onClosed_) {
      auto cb = std::move(onClosed_);
      onClosed_ = nullptr;
      cb(*error_);
    }
    return;
  }
  if (onRtt_) {
    if (auto r = rtt()) onRtt_(*r);
  }
  deliverInbound();
}

uint64_t QuicConn::sendLimit() const {
  // Enough to keep the path full: twice the congestion window, so a fast link is not held
  // back by the writer's buffer, and never less than the configured floor.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return std::clamp<uint64_t>(2 * stat.cwnd, config_.sendBuffer,
                              std::max<uint64_t>(config_.sendBuffer, config_.maxStreamWindow));
}

size_t QuicConn::streamCount() const {
  return static_cast<size_t>(std::count_if(
      streams_.begin(), streams_.end(), [](const auto& e) { return e.second->owner != nullptr; }));
}

std::optional<Clock::duration> QuicConn::rtt() const {
  if (!conn_ || !handshakeDone_) return std::nullopt;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(stat.smoothed_rtt)));
}

void QuicConn::onDatagram(BytesView datagram, const Udp::endpoint& from) {
  if (closed_ || !conn_) return;
  const ngtcp2_path path = pathOf(endpoint_->localEndpoint(), from);
  ngtcp2_pkt_info pi{};
  inInput_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), nowTs());
  inInput_ = false;
  if (rv == 0) {
    afterInput();
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      finish(peerCloseError());
      break;
    case NGTCP2_ERR_DROP_CONN:
      finish(Error(ErrorKind::kUnavailable, "quic: connection dropped"));
      break;
    case NGTCP2_ERR_CRYPTO:
      sendClose(false, 0, 0, ngtcp2_conn_get_tls_alert(conn_));
      finish(tlsError_
                 ? *tlsError_
                 : Error(ErrorKind::kProtocol, "quic: TLS handshake failed: " +
                                                   alertName(ngtcp2_conn_get_tls_alert(conn_))));
      break;
    default:
      if (tlsError_) {
        sendClose(false, 0, 0, ngtcp2_conn_get_tls_alert(conn_));
        finish(*tlsError_);
      } else {
        failWith(rv);
      }
  }
}

void QuicConn::afterInput() {
  deliverInbound();
  scheduleFlush();
}

void QuicConn::deliverInbound() {
  if (!started_ || inbound_.empty()) return;
  auto ready = std::move(inbound_);
  inbound_.clear();
  for (auto& s : ready) {
    if (closed_ || !onInbound_) break;
    onInbound_(std::move(s));
  }
}

Error QuicConn::peerCloseError() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      (ccerr.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR) {
    return Error(ErrorKind::kProtocol,
                 "quic: peer refused the TLS handshake: " +
                     alertName(static_cast<uint8_t>(ccerr.error_code & 0xff)));
  }
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ||
      ccerr.error_code == NGTCP2_NO_ERROR) {
    return Error(ErrorKind::kEndOfStream, "quic: connection closed by peer");
  }
  return Error(ErrorKind::kProtocol,
               "quic: connection closed by peer with error " + std::to_string(ccerr.error_code));
}

void QuicConn::sendClose(bool application, uint64_t code, int liberr, uint8_t alert) {
  if (!conn_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (application) {
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  } else if (alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, endpoint_->localEndpoint().data(),
                           static_cast<ngtcp2_socklen>(endpoint_->localEndpoint().size()),
                           remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txBuf_.get(), kTxBuffer,
                                                    &ccerr, nowTs());
  if (n > 0) endpoint_->trySend(remote_, BytesView(txBuf_.get(), static_cast<size_t>(n)));
}

void QuicConn::failWith(int liberr) {
  sendClose(false, 0, liberr, 0);
  finish(Error(ErrorKind::kProtocol, std::string("quic: ") + ngtcp2_strerror(liberr)));
}

void QuicConn::closeWithError(Error reason, bool send) {
  if (closed_) return;
  if (send) sendClose(false, 0, NGTCP2_ERR_PROTO, 0);
  finish(std::move(reason));
}

void QuicConn::close() {
  if (closed_) return;
  sendClose(true, 0, 0, 0);
  finish(Error(ErrorKind::kCancelled, "connection closed locally"));
}

void QuicConn::finish(Error reason) {
  if (closed_) return;
  closed_ = true;
  error_ = std::move(reason);
  for (const auto& cid : routes_) endpoint_->removeRoute(cid);
  routes_.clear();
  timer_.cancel();
  handshakeWake_.cancel();
  openWake_.cancel();
  wakeAll();
  auto pending = std::move(inbound_);
  inbound_.clear();
  pending.clear();
  onInbound_ = nullptr;
  if (onClosed_) {
    auto cb = std::move(onClosed_);
    onClosed_ = nullptr;
    cb(*error_);
  }
  if (tookEndpoint_) {
    tookEndpoint_ = false;
    endpoint_->connectionGone();
  }
}

void QuicConn::wakeAll() {
  for (auto& [id, s] : streams_) {
    s->readWake.cancel();
    s->writeWake.cancel();
  }
}

QuicConn::StreamState* QuicConn::state(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void QuicConn::dropState(int64_t id) { streams_.erase(id); }

void QuicConn::markSendable(StreamState& s) {
  if (s.queued || !s.wantsSend()) return;
  s.queued = true;
  sendable_.push_back(s.id);
  scheduleFlush();
}

void QuicConn::scheduleFlush() {
  if (flushScheduled_ || closed_) return;
  flushScheduled_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->flush();
  });
}

void QuicConn::flush() {
  if (closed_ || flushing_ || !blocked_.empty() || !conn_) return;
  flushing_ = true;
  const ngtcp2_tstamp ts = nowTs();
  const size_t maxPayload =
      std::min(kTxBuffer, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, endpoint_->localEndpoint().data(),
                           static_cast<ngtcp2_socklen>(endpoint_->localEndpoint().size()),
                           remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
  // Packets of one size go out together, in one system call where the kernel can split
  // them (UDP GSO); a shorter packet ends a batch.
  size_t packets = 0;
  size_t used = 0;
  size_t segment = 0;
  auto sendBatch = [&] {
    const bool ok = used == 0 || sendPackets(BytesView(txBuf_.get(), used), segment);
    used = 0;
    segment = 0;
    return ok;
  };
  for (;;) {
    if (kTxBuffer - used < maxPayload && !sendBatch()) break;
    StreamState* s = nullptr;
    while (!sendable_.empty()) {
      s = state(sendable_.front());
      if (s && s->wantsSend()) break;
      if (s) s->queued = false;
      sendable_.pop_front();
      s = nullptr;
    }
    ngtcp2_vec vec[kMaxVecs];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      nvec = s->unsent(vec, kMaxVecs);
      uint64_t total = 0;
      for (size_t i = 0; i < nvec; ++i) total += vec[i].len;
      if (s->finQueued && s->sent + total == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txBuf_.get() + used, maxPayload, &ndatalen,
                                  flags, sid, vec, nvec, ts);
    if (s && ndatalen >= 0) {
      const uint64_t ahead = s->end - s->sent;
      s->sent += static_cast<uint64_t>(ndatalen);
      // A writer held back by the bytes queued ahead of the packets may go on.
      if (ahead >= config_.sendAhead && s->end - s->sent < config_.sendAhead) {
        s->writeWake.cancel();
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->finSent = true;
      // Round robin: a busy stream goes to the back so that every stream gets its turn.
      sendable_.pop_front();
      if (s->wantsSend()) {
        sendable_.push_back(s->id);
      } else {
        s->queued = false;
      }
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->writeStopped = true;
        if (!sendable_.empty() && sendable_.front() == s->id) sendable_.pop_front();
        s->queued = false;
        continue;
      }
      flushing_ = false;
      failWith(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    const auto len = static_cast<size_t>(n);
    if (segment != 0 && len > segment) {
      // Larger than the batch's packets: the batch goes first, this one on its own.
      const bool ok = sendPackets(BytesView(txBuf_.get(), used), segment) &&
                      sendPackets(BytesView(txBuf_.get() + used, len), len);
      used = 0;
      segment = 0;
      if (!ok) break;
    } else {
      if (segment == 0) segment = len;
      used += len;
      if (len < segment && !sendBatch()) break;
    }
    if (++packets >= kBurstPackets) {
      if (sendBatch()) scheduleFlush();
      break;
    }
  }
  sendBatch();
  flushing_ = false;
  rearmTimer();
}

bool QuicConn::sendPackets(BytesView pkts, size_t segment) {
  if (endpoint_->trySendBatch(remote_, pkts, segment)) return true;
  blocked_.assign(pkts.begin(), pkts.end());
  blockedSegment_ = segment;
  asio::co_spawn(ex_, resendBlocked(shared_from_this()), asio::detached);
  return false;
}

Task<void> QuicConn::resendBlocked(std::shared_ptr<QuicConn> self) {
  while (!blocked_.empty() && !closed_ && endpoint_->isOpen()) {
    co_await endpoint_->waitWritable();
    if (endpoint_->trySendBatch(remote_, blocked_, blockedSegment_)) blocked_.clear();
  }
  blocked_.clear();
  self->flush();
}

void QuicConn::rearmTimer() {
  if (closed_ || !conn_) return;
  const auto at = fromTs(ngtcp2_conn_get_expiry(conn_));
  if (at < timer_.expiry()) timer_.expires_at(at);
}

Task<void> QuicConn::timerLoop(std::shared_ptr<QuicConn> self) {
  while (!closed_) {
    timer_.expires_at(fromTs(ngtcp2_conn_get_expiry(conn_)));
    co_await timer_.async_wait(kUse);
    if (closed_) break;
    const ngtcp2_tstamp ts = nowTs();
    if (ngtcp2_conn_get_expiry(conn_) > ts) continue;
    const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(Error(ErrorKind::kTimeout, "quic: idle timeout"));
      break;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(Error(ErrorKind::kTimeout, "quic handshake: timed out"));
      break;
    }
    if (rv != 0) {
      failWith(rv);
      break;
    }
    flush();
  }
  self.reset();
}

Task<Result<std::shared_ptr<MuxedStream>>> QuicConn::openStream() {
  for (;;) {
    if (closed_) co_return fail(ErrorKind::kUnavailable, "connection closed");
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      streams_[id] = std::make_unique<StreamState>(ex_, id, *pool_);
      co_return std::shared_ptr<MuxedStream>(new QuicStream(shared_from_this(), id));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return fail(ErrorKind::kInternal,
                     std::string("quic: open stream: ") + ngtcp2_strerror(rv));
    }
    if (!co_await waitWake(openWake_)) {
      co_return fail(ErrorKind::kCancelled, "open stream: cancelled");
    }
  }
}

QuicStream::QuicStream(std::shared_ptr<QuicConn> conn, int64_t id)
    : conn_(std::move(conn)), id_(id) {
  if (auto* s = conn_->state(id_)) s->owner = this;
}

QuicStream::~QuicStream() {
  // The last reference may go on another thread (a blocking caller's); the connection's
  // state is only ever touched on its own.
  auto ex = conn_->ex_;
  asio::post(ex, [conn = std::move(conn_), id = id_] { conn->releaseStream(id); });
}

void QuicConn::releaseStream(int64_t id) {
  auto* s = state(id);
  if (s == nullptr) return;
  s->owner = nullptr;
  if (closed_) {
    dropState(id);
    return;
  }
  // Bytes received but never read no longer hold the connection's window, even where ngtcp2
  // is done with the stream: it counts them as consumed only when we say so.
  if (s->recvBytes > 0) {
    ngtcp2_conn_extend_max_offset(conn_, s->recvBytes);
    pool_->putAll(s->recv);
    s->recvBytes = 0;
    scheduleFlush();
  }
  if (s->ngClosed) {
    dropState(id);
    return;
  }
  if (!s->localReset) {
    // What was handed over with a FIN is still delivered; anything else unfinished is reset.
    if (!s->finQueued) {
      ngtcp2_conn_shutdown_stream(conn_, id, 0);
    } else if (!s->recvFin && !s->recvReset) {
      ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    }
  }
  scheduleFlush();
}

void QuicStream::unread(Bytes data) {
  if (data.empty()) return;
  if (unreadPos_ < unread_.size()) {
    data.insert(data.end(), unread_.begin() + static_cast<std::ptrdiff_t>(unreadPos_),
                unread_.end());
  }
  unread_ = std::move(data);
  unreadPos_ = 0;
}

bool QuicStream::readableNow() const {
  if (unreadPos_ < unread_.size()) return true;
  auto* s = conn_->state(id_);
  return s && (s->recvBytes > 0 || s->recvFin || s->recvReset);
}

Task<Result<size_t>> QuicStream::readSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (unreadPos_ < unread_.size()) {
    const size_t n = std::min(buf.size(), unread_.size() - unreadPos_);
    std::memcpy(buf.data(), unread_.data() + unreadPos_, n);
    unreadPos_ += n;
    if (unreadPos_ == unread_.size()) {
      unread_.clear();
      unreadPos_ = 0;
    }
    co_return n;
  }
  for (;;) {
    auto* s = conn_->state(id_);
    if (s == nullptr) co_return fail(ErrorKind::kUnavailable, "stream closed");
    if (s->localReset) co_return fail(ErrorKind::kUnavailable, "stream reset");
    if (s->recvBytes > 0) co_return consumed(*s, s->take(buf));
    if (s->recvReset) co_return fail(ErrorKind::kUnavailable, "stream reset by peer");
    if (s->recvFin) co_return size_t{0};
    if (conn_->closed_) {
      co_return fail(ErrorKind::kUnavailable,
                     "connection closed: " + (conn_->error_ ? conn_->error_->message() : ""));
    }
    if (s->ngClosed) co_return fail(ErrorKind::kUnavailable, "stream reset by peer");
    s->waiting = buf;
    s->direct = 0;
    // However the wait ends (the frame may also be destroyed while suspended), the buffer is
    // no longer the stream's to fill.
    struct Unregister {
      QuicStream* stream;
      ~Unregister() {
        if (auto* st = stream->conn_->state(stream->id_)) st->waiting = {};
      }
    } unregister{this};
    const bool woke = co_await waitWake(s->readWake);
    s = conn_->state(id_);
    const size_t got = s ? std::exchange(s->direct, 0) : 0;
    if (got > 0) {
      s->waiting = {};
      const size_t n = consumed(*s, got);
      if (woke) co_return n;
      // A cancelled read returns nothing: what reached its buffer is read next time.
      unread(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    if (!woke) co_return fail(ErrorKind::kCancelled, "read cancelled");
  }
}

size_t QuicStream::consumed(QuicConn::StreamState& s, size_t n) {
  if (!conn_->closed_) {
    // The connection's window comes back for every byte read, also after the stream ended
    // on ngtcp2's side (all received, all of ours acknowledged) while bytes were still
    // waiting here: otherwise a connection of many short streams runs dry.
    if (!s.ngClosed) ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, n);
    ngtcp2_conn_extend_max_offset(conn_->conn_, n);
    conn_->scheduleFlush();
  }
  if (conn_->meter_) conn_->meter_(true, protocol_, n);
  return n;
}

Task<Status> QuicStream::write(BytesView data) {
  while (!data.empty()) {
    auto* s = conn_->state(id_);
    if (s == nullptr || s->localReset) co_return fail(ErrorKind::kUnavailable, "stream reset");
    if (s->writeStopped || s->recvReset) {
      co_return fail(ErrorKind::kUnavailable, "stream reset by peer");
    }
    if (conn_->closed_) co_return fail(ErrorKind::kUnavailable, "connection closed");
    if (s->finQueued) co_return fail(ErrorKind::kInvalidArgument, "write after close");
    if (s->ngClosed) co_return fail(ErrorKind::kUnavailable, "stream closed");
    const uint64_t held = s->end - s->acked;
    const uint64_t limit = conn_->sendLimit();
    const uint64_t ahead = s->end - s->sent;
    const uint64_t aheadLimit = conn_->config_.sendAhead;
    const size_t room = held >= limit || ahead >= aheadLimit
                            ? 0
                            : static_cast<size_t>(std::min(limit - held, aheadLimit - ahead));
    if (room == 0) {
      if (!co_await waitWake(s->writeWake))
        co_return fail(ErrorKind::kCancelled, "write cancelled");
      continue;
    }
    const size_t n = std::min(room, data.size());
    append(s->pool, s->send, data.first(n));
    s->end += n;
    data = data.subspan(n);
    if (conn_->meter_) conn_->meter_(false, protocol_, n);
    conn_->markSendable(*s);
  }
  co_return Status{};
}

Task<Status> QuicStream::closeWrite() {
  auto* s = conn_->state(id_);
  if (s == nullptr || s->localReset) co_return fail(ErrorKind::kUnavailable, "stream reset");
  if (conn_->closed_) co_return fail(ErrorKind::kUnavailable, "connection closed");
  if (s->finQueued) co_return Status{};
  s->finQueued = true;
  conn_->markSendable(*s);
  co_return Status{};
}

void QuicStream::close() {
  auto* s = conn_->state(id_);
  if (s == nullptr || s->localReset) return;
  s->localReset = true;
  if (!conn_->closed_ && !s->ngClosed) {
    ngtcp2_conn_shutdown_stream(conn_->conn_, id_, 0);
    conn_->scheduleFlush();
  }
  s->readWake.cancel();
  s->writeWake.cancel();
}

}  // namespace p2p::net
