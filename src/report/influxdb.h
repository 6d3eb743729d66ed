// The end-of-run statistics point for InfluxDB.
//
// writeStats sends the run's totals as one line-protocol point in a single
// HTTP POST to the /write endpoint of the -i address. The report is
// fire-and-forget: nothing is retried and the run's status does not change.
// An address that cannot be used prints an "Error: " line, on standard
// output; a write that fails, times out or is answered with another status
// than 2xx writes one "Influxdb write error: " line to the log (and standard
// output with -D). Credentials in the user information of the address are
// never sent; the query parameters u and p are sent as written (InfluxDB's
// query authentication). Neither is ever printed.
//
// The pure parts (the point line, the write target) are exposed for the
// tests; both are thread-safe. writeStats reads only the values it is given
// and is meant for the run driver's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/address.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "report/snapshot.h"

namespace vardek {

// What one run reports.
struct StatsPoint {
  std::string server;  // tag "server": the host that ran; empty leaves it out
  std::string domain;  // tag "domain": the MongoDB database; empty leaves it out
  RunTotals totals;    // the fields (the failure text is not one of them)
  TimePoint start;     // written as whole Unix seconds
};

// The point in the line protocol, ended by a line feed:
// "tolvane,domain=lastlogin,server=mx1 dup=0i,err=0i,log=12i,rem=12i,stop=12.3,user=3i
// 1462280527\n".
std::string pointLine(const StatsPoint& p);

// The URL the point is posted to: scheme, host and port of address, the path
// "/write", and the query "consistency=&db=dovecot&precision=s&rp=" merged
// with the address's own parameters (those four names take the write
// settings' values), sorted by name, values URL-encoded. User name and
// password are dropped. Fails with the "Unsupported protocol scheme" message
// when the scheme is not http or https (in any case), or with the URL
// parser's message.
Error writeTarget(std::string_view address, std::string* target);

// The address as every printed form shows it: the password of its user
// information and the values of its query parameters u and p (InfluxDB's
// query authentication, which is still sent) as "xxxxx".
std::string maskedInfluxAddress(std::string_view address);
// For -check: the server answers /ping, and the database the points go to
// exists (its retention policies can be listed through /query). Sends no
// credentials, as the write does not; writes nothing and prints nothing.
Error checkInflux(std::string_view address);

// The database the points are written to ("dovecot").
std::string statsDatabase();

// Sends the run's point (to.hostname, to.database, the totals and start) to
// to.influxdb. Prints "writing to influxdb server: <address>" without a line
// end first when to.debug is set. Returns within about 2 s whatever the
// server does. Call only when to.influxdb is not empty.
void writeStats(const ReportTarget& to, const RunTotals& totals, TimePoint start);

}  // namespace vardek
