// Signalling message handling: discrimination and distribution, paths and SLS
// distribution, message routing, and the MSU capture.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/mtp3_msg.hpp"
#include "daemon/net_tables.hpp"
#include "daemon/mtp3_balloc.hpp"

// ---------------------------------------------------------------- the MSU in a buffer
// The layout of the data area and the coding of SIO, label and heading octet
// are those of common/mtp3_msg; here they are read and written in a buffer.
// length covers 3 header octets + MSU + 2 trailing octets: an MSU with SIO and
// label has at least 10, and no length exceeds the data area.
constexpr int MSU_MIN_LENGTH = msu_length_for(0);
constexpr int MSU_MAX_LENGTH = static_cast<int>(sizeof(msu_bfr::data));
static_assert(MSU_MIN_LENGTH == 10);

inline std::uint32_t msu_dpc(const msu_bfr* b) { return label_dpc(b->data + MSU_LABEL); }
inline std::uint32_t msu_opc(const msu_bfr* b) { return label_opc(b->data + MSU_LABEL); }
inline int msu_sls(const msu_bfr* b) { return label_sls(b->data + MSU_LABEL); }

// Writes the ITU routing label at data[4..7].
inline void msu_set_label(msu_bfr* b, std::uint32_t dpc, std::uint32_t opc, int sls) {
    label_encode(b->data + MSU_LABEL, dpc, opc, sls);
}

// Concerned point code of a transfer message: the two octets after the heading.
inline std::uint32_t snm_cpc(const std::uint8_t* h0h1) { return pc_field_decode(h0h1 + 1); }

// ---------------------------------------------------------------- discrimination, distribution

void mtp3_hmdc(msu_bfr* b);
void mtp3_hmdt(msu_bfr* b);
int for_this_box(std::uint32_t opc, int slc);
void open_msu_file();
void capture_msu(msu_bfr* b);
extern FILE* msu_file;  // capture stream: the capture file, or stdout

// ---------------------------------------------------------------- paths and SLS distribution

struct sls_entry {
    std::int32_t linkset;
    std::int32_t link;
};
struct sls_table_rec {
    std::int32_t link_count;
    sls_entry entries[32];
};
extern sls_table_rec sls_table[MAX_PATHS];

void mtp3_smh_init();
void add_link_to_path(int linkset, int link, int path);
void remove_link_from_path(int linkset, int link, int path);
void mtp3_hmrt_add_link(int linkset, int link);
void mtp3_hmrt_remove_link(int linkset, int link);
int link_is_fbi(int linkset, int link);
void log_link_fbi_status(int linkset, int link);
int mtp3_get_ls(const route_path* block, int desired_arp);
int get_path_ls(int* path, int* linkset, const route_rec* route, int path_type, int desired_arp);
int sls_select(int path, int sls, int* linkset, int* link);
int sls_select_avoiding(int path, int sls, int* linkset, int* link, int avoided_linkset, int avoided_link);
int dpc_accessible(std::uint32_t dpc);
int dpc_accessible_without_link(int* linkset, int* link, std::uint32_t dpc);
// The state of a destination as this node can route it now, not counting the
// link set 'excluded' (-1: none): TFA_SIGNAL when an allowed link set of its
// route has a link available to traffic in the SLS tables, TFR_SIGNAL when
// only a restricted one has, TFP_SIGNAL otherwise.  *via gets the link set
// that traffic takes (-1 none).  A destination of layer 4 counts as allowed.
int dest_route_state(std::uint32_t dpc, int excluded, int* via);
void set_apc_in_path_lsets(route_path* block, int new_arp, int linkset);
void process_srm_msg(msu_bfr* b, std::uint8_t* sio, std::uint8_t* h0h1);
void process_srm_info(std::uint32_t cpc, std::uint32_t opc, int arp, int linkset, int caller);
// Iteration over the routes that use a path.  The position is the caller's,
// so a loop body may start iterations of its own (or call procedures that
// do) without disturbing the loop.  A fresh cursor has nothing to continue.
struct route_cursor {
    int path = -1;
    int index = MAX_ROUTES;
};
// path >= 0 starts the cursor over that path at route index 0; path < 0
// continues it.  -1 with the DPC of the next route whose primary or alternate
// path is the cursor's, 0 at the first unconfigured route or the table's end.
int next_route_on_path(route_cursor* cursor, int path, std::uint32_t* dpc);
int sls_table_link_count(int path);
void prt_rpsd(const char* text1, const char* text2, int path);

// Observation of the traffic flow control calls made on a change of a
// destination's accessibility (cause 22/23, concerned point code, link set,
// caller id); called just before mtp3_tsfc.  nullptr: none.
using smh_tsfc_observer_fn = void (*)(int cause, std::uint32_t pc, int linkset, int caller);
void smh_set_tsfc_observer(smh_tsfc_observer_fn fn);

// ---------------------------------------------------------------- routing

constexpr int MTP3_HMRT_UPDATE_ROUTING_TABLE = 10;
constexpr int MTP3_HMRT_NORMAL = 11;
constexpr int MTP3_HMRT_FROM_L4 = 12;
constexpr int MTP3_HMRT_SNM = 13;
constexpr int MTP3_HMRT_SLT = 14;
constexpr int MTP3_HMRT_DO_NOT_USE_LINK = 15;
constexpr int MTP3_HMRT_USE_LINK = 16;

void mtp3_hmrt(msu_bfr* b, int cause, int caller);
route_rec* get_route(std::uint32_t dpc);
int mtp3_try_path(route_rec* route, msu_bfr* b, std::uint8_t* sio, int path_type, int desired_arp, int cause);
int mtp3_try_path_avoid_link(route_rec* route, msu_bfr* b, std::uint8_t* sio, int path_type, int desired_arp,
                             int avoided_linkset, int avoided_link);
int try_crosslink(route_rec* route, msu_bfr* b);
void mtp3_hmcg(int linkset, int link, msu_bfr* b);
