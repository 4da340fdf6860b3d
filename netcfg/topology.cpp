/*
 * Turns the line-oriented network description into a topology and then derives a route from every
 * node to every other node. topology_parse reads statements in file order and checks each against
 * what earlier lines declared, so a node must be declared before any linkset, isup or route line
 * names it. topology_all_routes works on the parsed result. It keeps explicit routes as written
 * and fills the other pairs from breadth-first hop counts, ranking the node's neighbours by hops
 * and then by point code. The lookup helpers scan the vectors linearly and are shared by both
 * passes.
 */
#include "netcfg/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

// Accepts plain decimal digits only, at most nine of them, so strtoul cannot overflow and signs,
// spaces or hex are refused. For example, "16384" with max 999999999 sets v to 16384 and returns
// true.
bool parse_number(const std::string& s, unsigned long max, unsigned long& v) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    v = std::strtoul(s.c_str(), nullptr, 10);
    return v <= max;
}

// Fewest link sets from every node to dest, not passing through 'avoid'
// (-1 none); -1 where dest cannot be reached.
std::vector<int> hops_to(const topology& t, int dest, int avoid) {
    // Breadth-first search outward from dest, where -1 in d means not reached yet. The first visit
    // to a node is therefore its fewest-hop distance.
    std::vector<int> d(t.nodes.size(), -1);
    d[static_cast<std::size_t>(dest)] = 0;
    std::vector<int> queue{dest};
    // Indexed rather than iterator loop, because push_back below grows queue while it is being
    // walked; queue also serves as the visit order.
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const int x = queue[q];
        for (const auto& ls : t.linksets) {
            // The node at the other end of this link set, or -1 when the set does not touch x.
            const int y = ls.a == x ? ls.b : ls.b == x ? ls.a : -1;
            // Never entering 'avoid' drops every path that passes through it.
            if (y < 0 || y == avoid || d[static_cast<std::size_t>(y)] >= 0) continue;
            d[static_cast<std::size_t>(y)] = d[static_cast<std::size_t>(x)] + 1;
            queue.push_back(y);
        }
    }
    return d;
}

}  // namespace

int topology_node(const topology& t, const std::string& name) {
    for (std::size_t i = 0; i < t.nodes.size(); ++i)
        if (t.nodes[i].name == name) return static_cast<int>(i);
    return -1;
}

int topology_linkset(const topology& t, int x, int y) {
    for (std::size_t i = 0; i < t.linksets.size(); ++i)
        if ((t.linksets[i].a == x && t.linksets[i].b == y) || (t.linksets[i].a == y && t.linksets[i].b == x))
            return static_cast<int>(i);
    return -1;
}

std::vector<int> topology_node_linksets(const topology& t, int n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < t.linksets.size(); ++i)
        if (t.linksets[i].a == n || t.linksets[i].b == n) out.push_back(static_cast<int>(i));
    return out;
}

bool topology_parse(const std::string& text, topology& out, std::string& error) {
    // Cleared first. On failure, out keeps everything parsed before the failing line.
    out = {};
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    // Formats "line N: reason" with the current counter and yields false, so checks can write
    // return fail(...).
    auto fail = [&](const std::string& reason) {
        error = "line " + std::to_string(line) + ": " + reason;
        return false;
    };
    while (std::getline(in, raw)) {
        line++;
        // Text from '#' on is dropped before splitting. Blank or comment-only lines are still
        // counted, so reported numbers match the file.
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        std::istringstream words(raw);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        auto node_of = [&](const std::string& name, int& idx) {
            idx = topology_node(out, name);
            return idx >= 0;
        };
        if (w[0] == "node") {
            if (w.size() != 3) return fail("node takes NAME POINTCODE");
            unsigned long pc = 0;
            // The loose bound lets a long number parse, so the 14-bit check below can give its own
            // message.
            if (!parse_number(w[2], 999999999, pc)) return fail("point code \"" + w[2] + "\" is not a number");
            if (pc > 16383) return fail("point code " + w[2] + " is over 14 bits (at most 16383)");
            // Both name and point code must be unique, and the message cites the earlier
            // declaration's line.
            for (const auto& n : out.nodes) {
                if (n.name == w[1])
                    return fail("node " + w[1] + " already declared on line " + std::to_string(n.line));
                if (n.pc == pc)
                    return fail("duplicate point code " + w[2] + " (node " + n.name + ", line " +
                                std::to_string(n.line) + ")");
            }
            out.nodes.push_back({w[1], static_cast<std::uint32_t>(pc), line});
        } else if (w[0] == "linkset") {
            if (w.size() != 4 && w.size() != 5) return fail("linkset takes NAME NAME LINKS [BITRATE]");
            int a = -1, b = -1;
            if (!node_of(w[1], a)) return fail("unknown node \"" + w[1] + "\"");
            if (!node_of(w[2], b)) return fail("unknown node \"" + w[2] + "\"");
            if (a == b) return fail("link set from " + w[1] + " to itself");
            unsigned long links = 0;
            // Zero parses as a number but is refused here, so an empty link set is never stored.
            if (!parse_number(w[3], 999999999, links) || links == 0)
                return fail("number of links \"" + w[3] + "\" is not a number 1..16");
            if (links > 16) return fail("link set " + w[1] + "-" + w[2] + " has " + w[3] + " links (at most 16)");
            // Used when the fifth word is absent.
            unsigned long rate = 64000;
            if (w.size() == 5 && (!parse_number(w[4], 2048000, rate) || rate < 4800))
                return fail("bit rate \"" + w[4] + "\" is not a number 4800..2048000");
            if (const int prev = topology_linkset(out, a, b); prev >= 0)
                return fail("second link set between " + w[1] + " and " + w[2] + " (first on line " +
                            std::to_string(out.linksets[static_cast<std::size_t>(prev)].line) + ")");
            // For each end, total is the new links plus those of every link set already on that
            // node. For example, existing sets of 16 and 10 plus a new 6 gives 32, which is over
            // 31 and fails.
            for (const int n : {a, b}) {
                int total = static_cast<int>(links);
                for (const auto& ls : out.linksets)
                    if (ls.a == n || ls.b == n) total += ls.links;
                if (total > MAX_NODE_LINKS)
                    return fail("node " + out.nodes[static_cast<std::size_t>(n)].name + " would have " +
                                std::to_string(total) + " links (at most " + std::to_string(MAX_NODE_LINKS) + ")");
            }
            out.linksets.push_back({a, b, static_cast<int>(links), static_cast<unsigned>(rate), line});
        } else if (w[0] == "isup") {
            if (w.size() != 3) return fail("isup takes NAME FIRST-LAST");
            int n = -1;
            if (!node_of(w[1], n)) return fail("unknown node \"" + w[1] + "\"");
            const auto dash = w[2].find('-');
            unsigned long lo = 0, hi = 0;
            // An empty side such as "-5" or "3-" fails parse_number. "5-5" is accepted as a single
            // CIC.
            if (dash == std::string::npos || !parse_number(w[2].substr(0, dash), 4095, lo) ||
                !parse_number(w[2].substr(dash + 1), 4095, hi) || lo > hi)
                return fail("CIC range \"" + w[2] + "\" is not FIRST-LAST within 0..4095");
            auto& node = out.nodes[static_cast<std::size_t>(n)];
            // A node can carry only one call party.
            if (node.isup) return fail("node " + w[1] + " already has a call party");
            node.isup = true;
            node.cic_first = static_cast<unsigned>(lo);
            node.cic_last = static_cast<unsigned>(hi);
        } else if (w[0] == "route") {
            if (w.size() != 4 && w.size() != 5) return fail("route takes NAME DEST VIA [ALT]");
            topo_route r;
            // Words 1..4 fill node, dest, via and alt in that order. With four words alt stays -1.
            for (std::size_t i = 1; i < w.size(); ++i) {
                int idx = -1;
                if (!node_of(w[i], idx)) return fail("unknown node \"" + w[i] + "\"");
                (i == 1 ? r.node : i == 2 ? r.dest : i == 3 ? r.via : r.alt) = idx;
            }
            if (r.node == r.dest) return fail("route from " + w[1] + " to itself");
            // An alt of -1 is skipped, so only a given alternate must be adjacent.
            for (const int hop : {r.via, r.alt})
                if (hop >= 0 && topology_linkset(out, r.node, hop) < 0)
                    return fail("route of " + w[1] + " via " + out.nodes[static_cast<std::size_t>(hop)].name +
                                ": no link set between them");
            // Cannot trigger when no alternate is given, because via is always a valid index
            // there.
            if (r.via == r.alt) return fail("route of " + w[1] + ": alternate is the primary");
            for (const auto& o : out.routes)
                if (o.node == r.node && o.dest == r.dest)
                    return fail("second route of " + w[1] + " to " + w[2]);
            out.routes.push_back(r);
        } else {
            return fail("unknown statement \"" + w[0] + "\"");
        }
    }
    // This message has no line prefix.
    if (out.nodes.empty()) {
        error = "no node";
        return false;
    }
    return true;
}

std::vector<topo_route> topology_all_routes(const topology& t) {
    std::vector<topo_route> out;
    const int n_nodes = static_cast<int>(t.nodes.size());
    for (int n = 0; n < n_nodes; ++n)
        for (int dest = 0; dest < n_nodes; ++dest) {
            if (dest == n) continue;
            const auto explicit_route = std::find_if(t.routes.begin(), t.routes.end(),
                                                     [&](const topo_route& r) { return r.node == n && r.dest == dest; });
            // An explicit route wins and is copied unchanged, even if a shorter path exists.
            if (explicit_route != t.routes.end()) {
                out.push_back(*explicit_route);
                continue;
            }
            const auto hops = hops_to(t, dest, -1);
            // Excluding n gives -1 to any neighbour that reaches dest only by coming back through
            // n, so such neighbours are removed below and never chosen.
            const auto hops_without_n = hops_to(t, dest, n);
            // Neighbours of n ordered by hops to dest, then by point code.
            std::vector<int> neighbours;
            for (const int ls : topology_node_linksets(t, n)) {
                const auto& s = t.linksets[static_cast<std::size_t>(ls)];
                neighbours.push_back(s.a == n ? s.b : s.a);
            }
            auto better = [&](int x, int y) {
                const int hx = hops_without_n[static_cast<std::size_t>(x)];
                const int hy = hops_without_n[static_cast<std::size_t>(y)];
                if (hx != hy) return hx < hy;
                return t.nodes[static_cast<std::size_t>(x)].pc < t.nodes[static_cast<std::size_t>(y)].pc;
            };
            std::erase_if(neighbours, [&](int x) { return hops_without_n[static_cast<std::size_t>(x)] < 0; });
            // The pair gets no route when dest is unreachable, so the result can have fewer than
            // n*(n-1) entries.
            if (neighbours.empty() || hops[static_cast<std::size_t>(n)] < 0) continue;
            // dest, when adjacent, has 0 hops and sorts first. Example: neighbours B (pc 20, 1
            // hop), C (pc 10, 1 hop) and D (2 hops) sort as C, B, D, giving via C and alt B.
            std::sort(neighbours.begin(), neighbours.end(), better);
            out.push_back({n, dest, neighbours[0], neighbours.size() > 1 ? neighbours[1] : -1});
        }
    return out;
}
