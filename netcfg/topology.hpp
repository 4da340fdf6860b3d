// A signalling network described in a small text file: nodes with their
// point codes, link sets between them, the nodes that carry an ISUP call
// party, and routes (explicit, or along shortest paths with an alternate).
// The format, one statement per line, "#" starts a comment:
//
//   node NAME POINTCODE                  point code 0..16383 (14 bits)
//   linkset NAME NAME LINKS [BITRATE]    1..16 links; bit rate in bit/s (default 64000);
//                                        at most 31 links on one node
//   isup NAME FIRST-LAST                 an ISUP call party with CICs FIRST..LAST (0..4095)
//   route NAME DEST VIA [ALT]            explicit route: VIA and ALT are neighbours of NAME
//
// Nodes are declared before they are named elsewhere.  A node without an
// explicit route to a destination gets one along a shortest path (fewest
// link sets; the neighbour of lower point code on a tie), and an alternate
// over another neighbour that reaches the destination without passing
// back through the node, where one exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A node's links are the timeslots 0..30 of one software-card facility.
constexpr int MAX_NODE_LINKS = 31;

struct topo_node {
    std::string name;
    std::uint32_t pc = 0;
    int line = 0;
    bool isup = false;
    unsigned cic_first = 0, cic_last = 0;
};

struct topo_linkset {
    int a = -1, b = -1;          // node indices, in the order written
    int links = 0;
    unsigned bitrate = 64000;
    int line = 0;
};

struct topo_route {
    int node = -1;   // node the route belongs to
    int dest = -1;   // destination node
    int via = -1;    // neighbour carrying the traffic
    int alt = -1;    // neighbour of the alternate route, -1 none
};

struct topology {
    std::vector<topo_node> nodes;
    std::vector<topo_linkset> linksets;
    std::vector<topo_route> routes;   // explicit routes only
};

// Parses the text; on an error returns false with "line N: reason" in error
// (or "no node" for a file without one).
bool topology_parse(const std::string& text, topology& out, std::string& error);

// Index of a node by name, -1 when there is none.
int topology_node(const topology& t, const std::string& name);
// Index of the link set between two nodes, -1 when they are not adjacent.
int topology_linkset(const topology& t, int x, int y);
// The link sets of node n in file order (a node's link set numbers).
std::vector<int> topology_node_linksets(const topology& t, int n);
// Every node's route to every other node it can reach: the explicit ones,
// the computed ones for the rest.
std::vector<topo_route> topology_all_routes(const topology& t);
