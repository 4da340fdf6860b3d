// The small integers that name a calling site to the MTP3 procedures (caller
// ids, written to log lines and passed on) and a releasing site to the buffer
// pool (release ids, named in its double-free line).  Each name stands for
// one site; where sites share a value they always have, each keeps its name.
#pragma once

// ---------------------------------------------------------------- caller ids

constexpr int CALLER_START_UP = -1;       // start-up (the node's traffic restart)
constexpr int CALLER_OPERATOR = -1;       // a command of the operator's channel
constexpr int CALLER_HMDC = 100;          // message discrimination
constexpr int CALLER_HMDT = 101;          // message distribution
constexpr int CALLER_TCBC = 108;          // changeback control
constexpr int CALLER_TCOC = 109;          // changeover control
constexpr int CALLER_TPRC = 110;          // signalling point restart control
constexpr int CALLER_TSRC = 111;          // signalling route control
constexpr int CALLER_TLAC = 112;          // link availability control
constexpr int CALLER_LLSC = 113;          // link set control
constexpr int CALLER_LSAC = 114;          // signalling link activity control
constexpr int CALLER_TXC = 115;           // transmission: congestion reports on sending
constexpr int CALLER_SRM_TFR = 120;       // route management: a TFR sent
constexpr int CALLER_SRM_TFP = 121;       // route management: a TFP sent
constexpr int CALLER_SRM_SRST = 122;      // route management: a route set test sent
constexpr int CALLER_SRM_TFA = 123;       // route management: a TFA sent
constexpr int CALLER_L4 = 125;            // a message from a layer-4 daemon
constexpr int CALLER_TIMER = 126;         // timer expiry
constexpr int CALLER_L4_TRA = 128;        // layer-4 reports released by a traffic restart

// ---------------------------------------------------------------- release ids

// Signalling link test control (mtp3_sltc).
constexpr int RELEASE_SLTM_ANSWERED = 4;           // SLTM answered with an SLTA
constexpr int RELEASE_SLTM_ON_FBI_LINK = 4;        // SLTM not answered on a failed, blocked or inhibited link
constexpr int RELEASE_SLTM_SHORT = 4;              // SLTM shorter than its length indicator
constexpr int RELEASE_SLTA_CHECKED = 5;           // received SLTA compared
constexpr int RELEASE_SLT_BAD_H1 = 6;             // link test message of another H1

// Routing (mtp3_hmrt).
constexpr int RELEASE_HMRT_NO_ROUTE = 10;                 // normal: no route to the DPC
constexpr int RELEASE_HMRT_ALL_UNAVAILABLE = 11;          // normal: no link of the route available
constexpr int RELEASE_HMRT_PROTOCOL = 12;                 // normal: route of a protocol not handled
constexpr int RELEASE_HMRT_AVOID_M3UA = 13;               // avoiding a link: route to layer 4
constexpr int RELEASE_HMRT_USE_LINK_M3UA = 13;            // on a given link: route to layer 4
constexpr int RELEASE_HMRT_USE_LINK_PROTOCOL = 13;        // on a given link: route of a protocol not handled
constexpr int RELEASE_HMRT_AVOID_NO_ROUTE = 17;           // avoiding a link: no route
constexpr int RELEASE_HMRT_AVOID_ALL_UNAVAILABLE = 18;    // avoiding a link: no other link available
constexpr int RELEASE_HMRT_AVOID_PROTOCOL = 19;           // avoiding a link: route of a protocol not handled
constexpr int RELEASE_HMRT_USE_LINK_NO_ROUTE = 150;       // on a given link: no route
constexpr int RELEASE_HMRT_USE_LINK_NO_LS = 151;          // on a given link: no link set towards the DPC
constexpr int RELEASE_HMRT_USE_LINK_NO_LINK = 152;        // on a given link: SLS names an unconfigured link

// Discrimination and distribution (mtp3_hmdc, mtp3_hmdt).
constexpr int RELEASE_HMDT_CHM_BAD_H1 = 20;       // changeover/changeback group, H1 not handled
constexpr int RELEASE_HMDT_FCM = 20;              // transfer controlled / route set congestion
constexpr int RELEASE_HMDT_RSM = 20;              // signalling route set test
constexpr int RELEASE_HMDT_MIM = 20;              // inhibiting message other than LIN/LUN
constexpr int RELEASE_HMDT_TRM = 20;              // traffic restart allowed
constexpr int RELEASE_HMDT_ECM_BAD_H1 = 21;       // emergency changeover group, H1 not handled
constexpr int RELEASE_HMDT_TFM = 22;              // transfer prohibited / restricted / allowed
constexpr int RELEASE_HMDT_DLM = 22;              // signalling data link connection
constexpr int RELEASE_HMDT_UFC = 22;              // user part flow control
constexpr int RELEASE_HMDT_SPARE_H0 = 23;         // spare H0
constexpr int RELEASE_HMDT_SNM_TOO_SHORT = 24;    // SNM shorter than the octets its H0 needs
constexpr int RELEASE_HMDT_NOT_TO_MATE = 25;      // CO/CB/ECO message refused by the crosslink
constexpr int RELEASE_HMDC_WRONG_NI = 26;         // network indicator not that of the arrival link set
constexpr int RELEASE_HMDT_NOT_FROM_ADJACENT = 27;  // management message whose OPC is not the adjacent node's
constexpr int RELEASE_HMDT_BAD_SI = 28;           // service indicator not handled at this node
constexpr int RELEASE_HMDC_BAD_LENGTH = 29;       // received MSU without a full label
constexpr int RELEASE_HMDT_TFX_NAMES_SENDER = 38;  // TFP/TFR naming the adjacent node that sent it

// Link and traffic management (mtp3_stm).
constexpr int RELEASE_TCOC_RETRIEVAL_END = 51;    // end of the retrieved messages of a changeover
constexpr int RELEASE_TLAC_SNM = 52;              // received COO/ECO, LIN/LUN
constexpr int RELEASE_TCBC_SNM = 53;              // received CBD/CBA
constexpr int RELEASE_TCOC_SNM = 56;              // received COA/ECA

// Layer 4 (mtp3_l4_m3ua).
constexpr int RELEASE_TO_L4 = 60;                 // MSU converted and sent to a layer-4 daemon
constexpr int RELEASE_L4_BAD_SI = 98;             // MSU of a service indicator layer 4 does not take

// The card interface (mtp3_mtp2_if).
constexpr int RELEASE_GETMSU_EMPTY = 100;         // the card had nothing to hand over
constexpr int RELEASE_LINK_STATUS = 101;          // in service, out of service, status 302/303
constexpr int RELEASE_RTB_CLEARED = 102;
constexpr int RELEASE_RX_BUF_CLEARED = 103;
constexpr int RELEASE_RETRIEVAL_COMPLETE = 106;
constexpr int RELEASE_TX_CONGEST_ONSET = 107;
constexpr int RELEASE_RX_CONGEST_ONSET = 108;
constexpr int RELEASE_TX_CONGEST_CEASE = 109;
constexpr int RELEASE_RX_CONGEST_CEASE = 110;
constexpr int RELEASE_FACILITY_CONNECTED = 111;
constexpr int RELEASE_FACILITY_NOT_CONNECTED = 112;
constexpr int RELEASE_TXC_SENT = 200;             // the card took the MSU
constexpr int RELEASE_TXC_DISCARD = 201;          // the card refused the MSU (transmit buffer full)
