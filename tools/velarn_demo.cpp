// velarn_demo: a small signalling network on this machine.  Two velarnd
// nodes (SP 1 and SP 2), each in its own private root with its own software
// card, joined by a link set of two links that run through a relay which can
// cut one of them; a traffic peer (mtp3_peer, as SP 3 beside node 1 and SP 4
// beside node 2) sends numbered MSUs that transit both nodes.  The demo
// waits for the links to come into service, lets traffic cross, cuts link 0
// (changeover), restores it (changeback), stops both nodes and prints an
// account of what happened.  Everything it needs (node and card
// configurations, ports) is made here; it takes no argument but -q (less
// output) and exits 0 when every step was seen.
//
// The network is the one the network tests run (netcfg/network_fixture).
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/mtp3_msg.hpp"
#include "netcfg/network_fixture.hpp"
#include "netcfg/node_config.hpp"

namespace {

std::chrono::steady_clock::time_point t_start;
bool quiet = false;
int failures = 0;

double secs() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
}

void say(const std::string& text) { std::printf("[%5.1f s] %s\n", secs(), text.c_str()); }

void step_failed(const std::string& what) {
    failures++;
    say("NOT SEEN: " + what);
}

// Says that a step was done only when every check of it held.
void step_done(bool seen, const std::string& done, const std::string& what) {
    if (seen)
        say(done);
    else
        step_failed(what);
}

// Node lines worth showing: link state, changeover, changeback, routing table changes.
bool interesting(const std::string& l) {
    static const char* const keys[] = {"Link In Service", "Link Out of Service", "mtp3_tcoc:", "mtp3_tcbc:idle;send CBD",
                                       "got CBA", "got CBD", "hmrt_add_link:", "hmrt_remove_link:",
                                       "destination unavailable", "F:"};
    for (const char* k : keys)
        if (l.find(k) != std::string::npos) return true;
    return false;
}

void show_node_lines(const char* name, const daemon_proc& n, std::size_t& shown) {
    const auto& ls = n.lines();
    for (; shown < ls.size(); ++shown)
        if (!quiet && interesting(ls[shown].text)) std::printf("          node %s| %s\n", name, ls[shown].text.c_str());
}

std::string wire_line(const su_record& r) {
    const char* name = mtp3_msg_name(r.si, heading_h0(r.head), heading_h1(r.head));
    if (name == nullptr) name = r.si == SI_SNTM ? "SLT?" : (r.si == SI_SNM ? "SNM" : "");
    char buf[128];
    std::snprintf(buf, sizeof buf, "wire: link %d %s %s (sls %u) ", r.link, r.dir == DIR_A_TO_B ? "node 1 -> node 2" : "node 2 -> node 1",
                  name, r.sls);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-q") == 0) {
            quiet = true;
        } else {
            std::fprintf(stderr, "usage: velarn_demo [-q]\n");
            return 255;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    t_start = std::chrono::steady_clock::now();
    const int UP_MS = 20000, STEP_MS = 10000;

    network_options opt;
    opt.with_peer = true;
    two_node_net net(opt);
    std::size_t shown_a = 0, shown_b = 0;
    auto show = [&] {
        show_node_lines("1", *net.a, shown_a);
        show_node_lines("2", *net.b, shown_b);
    };

    say("starting node 1 (SP 1) in " + net.a->root() + " and node 2 (SP 2) in " + net.b->root());
    say("link set 0 of each node: two software-card links through a relay on 127.0.0.1");
    net.start();
    for (int l = 0; l < 2; ++l) {
        if (net.wait_line(*net.a, "hmrt_add_link:lsi/li follow:0:" + std::to_string(l), 0, UP_MS) < 0 ||
            net.wait_line(*net.b, "hmrt_add_link:lsi/li follow:0:" + std::to_string(l), 0, UP_MS) < 0)
            step_failed("link " + std::to_string(l) + " in service on both nodes");
    }
    show();
    {
        unsigned sie = 0, sltm = 0, slta = 0;
        for (const auto& r : net.relay.records()) {
            if (r.kind == SU_LSSU && r.status == 2) sie++;
            if (r.kind == SU_MSU && r.si == SI_SNTM) (r.head == HEAD_SLTM ? sltm : slta)++;
        }
        say("links in service after timer 17 and emergency alignment: " + std::to_string(sie) + " SIE, " +
            std::to_string(sltm) + " SLTM and " + std::to_string(slta) + " SLTA crossed the relay");
        if (sltm == 0 || slta == 0) step_failed("link test (SLTM/SLTA)");
    }

    say("starting mtp3_peer: SP 3 beside node 1 and SP 4 beside node 2, 100 MSU/s each way for 9 s");
    peer_proc peer(exe_dir() + "/mtp3_peer", {"--card", net.peer_card_file(), "--rate", "100", "--duration", "9",
                                              "--drain", "2", "--both", "--settle", "1000"});
    if (net.wait_line(*net.a, "hmrt_add_link:lsi/li follow:1:0", 0, UP_MS) < 0 ||
        net.wait_line(*net.b, "hmrt_add_link:lsi/li follow:1:0", 0, UP_MS) < 0)
        step_failed("peer links in service");
    std::size_t mark = net.relay.record_count();
    bool both_links = true;
    for (int l = 0; l < 2; ++l)
        if (net.wait_su([&](const su_record& r) { return r.kind == SU_MSU && r.si == 5 && r.link == l; }, mark,
                        STEP_MS) < 0)
            both_links = false;
    show();
    step_done(both_links, "transit traffic (SI 5, SP 3 <-> SP 4) crosses both links of the link set",
              "transit traffic on both links of the link set");
    net.sleep_ms(1000);

    say("cutting link 0 at the relay: both nodes see the far end fall silent");
    std::size_t cut = net.relay.record_count();
    std::size_t la = net.a->lines().size(), lb = net.b->lines().size();
    net.relay.silence(0, -1);
    const bool removed = net.wait_line(*net.a, "hmrt_remove_link:lsi/li follow:0:0", la, STEP_MS) >= 0 &&
                         net.wait_line(*net.b, "hmrt_remove_link:lsi/li follow:0:0", lb, STEP_MS) >= 0;
    net.sleep_ms(500);
    show();
    bool eco = false, eca = false;
    for (const auto& r : net.relay.records(cut)) {
        if (r.kind != SU_MSU || r.si != SI_SNM) continue;
        if (r.head == HEAD_ECO && r.link == 1) eco = true;
        if (r.head == HEAD_ECA && r.link == 1) eca = true;
        if (!quiet) say(wire_line(r));
    }
    const bool traffic_on_1 =
        net.wait_su([](const su_record& r) { return r.kind == SU_MSU && r.si == 5 && r.link == 1; }, cut, STEP_MS) >= 0;
    if (!removed) step_failed("link 0 out of the routing tables of both nodes");
    if (!eco || !eca) step_failed("ECO and ECA on link 1");
    if (!traffic_on_1) step_failed("traffic on link 1 after the cut");
    // Whether the unacknowledged MSUs were retrieved shows in the peer's
    // count at the end (nothing lost).
    step_done(removed && eco && eca && traffic_on_1,
              "changeover done: link 0 out of the routing tables, ECO/ECA exchanged and traffic carried on link 1",
              "changeover of link 0");
    net.sleep_ms(1500);

    say("restoring link 0: it realigns and traffic changes back");
    std::size_t back = net.relay.record_count();
    la = net.a->lines().size();
    lb = net.b->lines().size();
    net.relay.silence(0, 0);
    const bool added = net.wait_line(*net.a, "hmrt_add_link:lsi/li follow:0:0", la, UP_MS) >= 0 &&
                       net.wait_line(*net.b, "hmrt_add_link:lsi/li follow:0:0", lb, UP_MS) >= 0;
    show();
    bool cbd = false, cba = false;
    for (const auto& r : net.relay.records(back)) {
        if (r.kind != SU_MSU || r.si != SI_SNM) continue;
        if (r.head == HEAD_CBD && r.link == 1) cbd = true;
        if (r.head == HEAD_CBA && r.link == 1) cba = true;
        if (!quiet) say(wire_line(r));
    }
    mark = net.relay.record_count();
    const bool traffic_on_0 =
        net.wait_su([](const su_record& r) { return r.kind == SU_MSU && r.si == 5 && r.link == 0; }, mark, STEP_MS) >= 0;
    if (!added) step_failed("link 0 back in the routing tables of both nodes");
    if (!cbd || !cba) step_failed("CBD and CBA on link 1");
    if (!traffic_on_0) step_failed("traffic on link 0 after changeback");
    step_done(added && cbd && cba && traffic_on_0,
              "changeback done: link 0 is back in the SLS tables and carries traffic again", "changeback of link 0");

    // The peer's status: 0 clean, 1 something lost or duplicated, 2 its
    // links never came up; no status at all when it did not end.
    const int peer_status = net.wait_peer(peer, 30000);
    std::string sum = peer.summary();
    say("traffic peer: " + (sum.empty() ? std::string("no summary") : sum.substr(std::strlen("mtp3_peer: "))) +
        ", exit status " + std::to_string(peer_status));
    unsigned sent = 0, received = 0, lost = 1, dup = 0, reord = 0;
    const bool counted = std::sscanf(sum.c_str(), "mtp3_peer: total sent %u received %u lost %u duplicated %u reordered %u",
                                     &sent, &received, &lost, &dup, &reord) == 5;
    // Duplicates are what emergency changeover allows (an MSU whose
    // acknowledgement the cut swallowed comes again); a loss is not.
    const bool delivered = peer_status >= 0 && counted && sent != 0 && lost == 0 &&
                           peer_status == (dup == 0 ? 0 : 1);
    step_done(delivered,
              "every MSU delivered: none lost to the cut of link 0",
              "every MSU delivered (traffic peer ended, status 0 or duplicates only, lost 0)");

    say("stopping both nodes (SIGINT)");
    net.a->send_signal(SIGINT);
    net.b->send_signal(SIGINT);
    int sa = net.a->wait_exit(5000), sb = net.b->wait_exit(5000);
    show();
    say("node 1 exit status " + std::to_string(sa) + ", node 2 exit status " + std::to_string(sb));
    // SIGINT ends a node through its end handler, with status 255; anything
    // else (a crash, a node that did not stop) is a failure.
    if (sa != 255) step_failed("node 1 ending on SIGINT with status 255");
    if (sb != 255) step_failed("node 2 ending on SIGINT with status 255");
    for (daemon_proc* n : {net.a.get(), net.b.get()})
        for (const auto& l : n->lines())
            if (l.text.rfind("F:", 0) == 0) step_failed("no fatal line (" + l.text + ")");
    if (failures == 0) {
        say("demo complete: start-up, link test, transit traffic, changeover and changeback all seen");
        return 0;
    }
    say("demo finished with " + std::to_string(failures) + " step(s) not seen");
    return 1;
}
