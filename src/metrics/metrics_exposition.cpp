// The metrics as Prometheus' text exposition format (0.0.4): the service's own, added up over
// every thread's cells, then the process's figures. Gauges that are sums of several threads'
// up and down counts may lag by a change in flight; they never show below zero.
#include <algorithm>
#include <cstdio>
#include <string>

#include "metrics/metric_cells.h"
#include "metrics/metrics.h"
#include "metrics/process_metrics.h"

namespace metrics {
namespace {

void appendHead(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void appendInteger(std::string& out, std::int64_t value) { out.append(std::to_string(value)); }

void appendReal(std::string& out, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  out.append(text);
}

// Label values come from the service itself and from the driver's command names; backslash,
// double quote and line feed are escaped as the format asks.
void appendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// `labels` is empty or `name="value",...` without braces.
void appendSample(std::string& out, const char* name, std::string_view labels, std::int64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  appendInteger(out, value);
  out.push_back('\n');
}

void appendGauge(std::string& out, const char* name, const char* help, std::int64_t value) {
  appendHead(out, name, "gauge", help);
  appendSample(out, name, "", std::max<std::int64_t>(value, 0));
}

void appendCounter(std::string& out, const char* name, const char* help, std::int64_t value) {
  appendHead(out, name, "counter", help);
  appendSample(out, name, "", value);
}

std::string label(const char* name, std::string_view value) {
  std::string text(name);
  text.append("=\"");
  appendLabelValue(text, value);
  text.push_back('"');
  return text;
}

// The samples of one histogram (its head is written once by the caller).
void appendHistogram(std::string& out, const std::string& name, const std::string& labels,
                     const Histogram& histogram) {
  const std::string prefix = labels.empty() ? "" : labels + ",";
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i <= kDurationBuckets.size(); ++i) {
    cumulative += read(histogram.buckets[i]);
    std::string bound = "+Inf";
    if (i < kDurationBuckets.size()) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", kDurationBuckets[i]);
      bound = text;
    }
    appendSample(out, (name + "_bucket").c_str(), prefix + label("le", bound), cumulative);
  }
  out.append(name).append("_sum");
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  appendReal(out, static_cast<double>(read(histogram.sumNanoseconds)) / 1e9);
  out.push_back('\n');
  appendSample(out, (name + "_count").c_str(), labels, cumulative);
}

void appendRequests(std::string& out, const ThreadCells& all) {
  appendHead(out, "product_catalog_http_requests_total", "counter",
             "Requests answered by the handler, by endpoint and status.");
  for (int e = 0; e < endpointCount(); ++e) {
    for (const StatusCount& slot : all.requests[e]) {
      const int status = slot.status.load(std::memory_order_relaxed);
      if (status == 0) continue;
      appendSample(
          out, "product_catalog_http_requests_total",
          label("endpoint", endpointName(e)) + "," + label("status", std::to_string(status)),
          read(slot.count));
    }
  }
  appendHead(out, "product_catalog_http_request_duration_seconds", "histogram",
             "Time from a request's complete head to the end of its handler, by endpoint.");
  for (int e = 0; e < endpointCount(); ++e) {
    appendHistogram(out, "product_catalog_http_request_duration_seconds",
                    label("endpoint", endpointName(e)), all.requestDuration[e]);
  }
  appendGauge(out, "product_catalog_http_requests_in_progress",
              "Requests whose handler is running.", read(all.requestsInProgress));
  appendHead(out, "product_catalog_http_connections", "gauge",
             "Open client connections, by state.");
  for (int s = 0; s < kConnectionStates; ++s) {
    appendSample(out, "product_catalog_http_connections",
                 label("state", connectionStateName(static_cast<ConnectionState>(s))),
                 std::max<std::int64_t>(read(all.connections[s]), 0));
  }
  appendGauge(out, "product_catalog_http_max_connections",
              "Client connections kept open at most: the descriptor limit less those kept back "
              "for the database pool, the metrics listener and the process's own files.",
              maxConnections());
  appendCounter(out, "product_catalog_http_idle_connections_closed_total",
                "Idle connections (between requests, or before their first) closed to make room "
                "for new clients at the connection limit.",
                read(all.idleClosedForShare));
}

void appendDatabase(std::string& out, const ThreadCells& all) {
  appendHead(out, "product_catalog_database_commands_total", "counter",
             "Database commands by name and outcome.");
  for (int c = 0; c < kCommandNames; ++c) {
    const char* name = commandName(c);
    if (!name) continue;
    for (int o = 0; o < kCommandOutcomes; ++o) {
      appendSample(out, "product_catalog_database_commands_total",
                   label("command", name) + "," +
                       label("outcome", commandOutcomeName(static_cast<CommandOutcome>(o))),
                   read(all.commands[c][o]));
    }
  }
  appendCounter(out, "product_catalog_database_deadline_expiries_total",
                "Requests whose database work was ended by the 5 s deadline.",
                read(all.deadlineExpiries));
  appendCounter(out, "product_catalog_database_retries_total", "Failed reads tried once more.",
                read(all.retries));
  appendGauge(out, "product_catalog_database_slots_in_use",
              "Database slots held by requests (of 100).", read(all.slotsInUse));
  appendGauge(out, "product_catalog_database_slot_waiters", "Requests waiting for a database slot.",
              read(all.slotWaiters));
  appendHead(out, "product_catalog_database_slot_wait_seconds", "histogram",
             "Time requests waited for a database slot.");
  appendHistogram(out, "product_catalog_database_slot_wait_seconds", "", all.slotWait);
  appendGauge(out, "product_catalog_database_connections",
              "Connections of the pooled clients to database servers.",
              read(all.databaseConnections));
}

}  // namespace

std::string exposition() {
  ThreadCells all;
  addUpAll(all);
  std::string out;
  out.reserve(16 * 1024);
  appendRequests(out, all);
  appendDatabase(out, all);
  if (const auto figures = readProcessFigures()) appendProcessMetrics(out, *figures);
  return out;
}

}  // namespace metrics
