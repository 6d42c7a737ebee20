// Settings as JSON with the secrets masked.
#include "config/settings_text.hpp"

#include "config/url_user_info.hpp"

namespace murva {

namespace {

nlohmann::json masked(const std::string& secret) { return secret.empty() ? "" : "(set)"; }

// redis://user:password@host shown as redis://(set)@host, as the cluster's own messages hide it.
std::string maskedUrl(const std::string& url) { return hideUserInfo(url, "(set)"); }

} // namespace

nlohmann::json settingsJson(const ServerSettings& s) {
    nlohmann::json out = {
        {"port", s.port},
        {"bind_address", s.bindAddress},
        {"password", masked(s.password)},
        {"log_level", s.logLevel},
        {"log_format", s.logFormat},
        {"allow_turn", s.allowTurn},
        {"connection_timeout_ms", s.connectionTimeoutMs},
        {"max_message_size", s.maxMessageSize},
        {"max_connections", s.maxConnections},
        {"max_connections_per_ip", s.maxConnectionsPerIp},
        {"max_rooms", s.maxRooms},
        {"tls",
         {{"enabled", s.tls.enabled},
          {"cert_file", s.tls.certFile},
          {"key_file", s.tls.keyFile},
          {"key_password", masked(s.tls.keyPassword)}}},
        {"web_client", s.webClient},
        {"admin", {{"bind_address", s.admin.bindAddress}, {"port", s.admin.port}}},
        {"drain_timeout_ms", s.drainTimeoutMs},
        {"trusted_proxies", s.trustedProxies},
        {"proxy_protocol", s.proxyProtocol},
        {"allowed_origins", s.allowedOrigins},
        {"max_password_failures_per_ip", s.maxPasswordFailuresPerIp},
        {"max_joins_per_ip_per_minute", s.maxJoinsPerIpPerMinute},
        {"ipv6_prefix_length", s.ipv6PrefixLength},
        {"resume_grace_ms", s.resumeGraceMs},
    };
    if (s.turn)
        out["turn"] = {{"urls", s.turn->urls}, {"secret", masked(s.turn->secret)}, {"ttl_seconds", s.turn->ttlSeconds}};
    if (s.auth)
        out["auth"] = {{"issuer", s.auth->issuer},
                       {"audience", s.auth->audience},
                       {"keys", s.auth->keysFile},
                       {"hs256_secret", masked(s.auth->hs256Secret)},
                       {"leeway_seconds", s.auth->leewaySeconds},
                       {"require", s.auth->require}};
    if (s.cluster)
        out["cluster"] = {{"redis", maskedUrl(s.cluster->redis)},
                          {"redis_password", masked(s.cluster->redisPassword)},
                          {"instance", s.cluster->instance},
                          {"user", s.cluster->user},
                          {"tls",
                           {{"ca_file", s.cluster->tls.caFile},
                            {"cert_file", s.cluster->tls.certFile},
                            {"key_file", s.cluster->tls.keyFile}}},
                          {"heartbeat_ms", s.cluster->heartbeatMs},
                          {"instance_timeout_ms", s.cluster->instanceTimeoutMs},
                          {"failover_wait_ms", s.cluster->failoverWaitMs},
                          {"sentinels", s.cluster->sentinels},
                          {"master_name", s.cluster->masterName},
                          {"sentinel_password", masked(s.cluster->sentinelPassword)}};
    return out;
}

} // namespace murva
