// QrvConstants: the names the processes of the server family share: command-line options,
// process-parameter keys, executable names, fixed instance and queue names, configuration
// file names, ResourceLimits setting names, the separators of the core-process keys and the
// scope name tables.
//
// A structure without state, the base of the root's interface, so the names read unqualified
// there. Every text is a constexpr UTF-16 literal: nothing here is built at static
// initialisation, so a static object of any file may use the names before main. Turn a name
// into an ArString where it is used (ArString(QrvConstants::kServerXml)).
//
// The spellings are part of the interface between processes and configuration files and are
// kept exactly, "MaxFIberThreads" with its capital I included.
#pragma once

#include <cstdint>

struct QrvConstants {
    // ---- Command-line options, as typed --------------------------------------------------------
    static constexpr const char16_t* kOptConsole = u"-console";
    static constexpr const char16_t* kOptConf = u"-conf";
    static constexpr const char16_t* kOptName = u"-name";
    static constexpr const char16_t* kOptEdgeName = u"-edgename";
    static constexpr const char16_t* kOptEdgePorts = u"-edgeports";
    static constexpr const char16_t* kOptCorePorts = u"-coreports";
    static constexpr const char16_t* kOptHttpnPort = u"-httpnport";
    static constexpr const char16_t* kOptHttpsPort = u"-httpsport";
    static constexpr const char16_t* kOptAdaptor = u"-adaptor";
    static constexpr const char16_t* kOptVhost = u"-vhost";
    static constexpr const char16_t* kOptApp = u"-app";
    static constexpr const char16_t* kOptInst = u"-inst";
    static constexpr const char16_t* kOptTag = u"-tag";
    static constexpr const char16_t* kOptInitialize = u"-initialize";
    static constexpr const char16_t* kOptAssert = u"-assert";

    // ---- Process-parameter keys: the prefix and the option name in upper case ------------------
    static constexpr const char16_t* kParamPrefix = u"QRV_";
    static constexpr const char16_t* kParamConsole = u"QRV_CONSOLE";
    static constexpr const char16_t* kParamConf = u"QRV_CONF";
    static constexpr const char16_t* kParamName = u"QRV_NAME";
    static constexpr const char16_t* kParamEdgeName = u"QRV_EDGENAME";
    static constexpr const char16_t* kParamEdgePorts = u"QRV_EDGEPORTS";
    static constexpr const char16_t* kParamCorePorts = u"QRV_COREPORTS";
    static constexpr const char16_t* kParamHttpnPort = u"QRV_HTTPNPORT";
    static constexpr const char16_t* kParamHttpsPort = u"QRV_HTTPSPORT";
    static constexpr const char16_t* kParamAdaptor = u"QRV_ADAPTOR";
    static constexpr const char16_t* kParamVhost = u"QRV_VHOST";
    static constexpr const char16_t* kParamApp = u"QRV_APP";
    static constexpr const char16_t* kParamInst = u"QRV_INST";
    static constexpr const char16_t* kParamTag = u"QRV_TAG";
    static constexpr const char16_t* kParamInitialize = u"QRV_INITIALIZE";
    static constexpr const char16_t* kParamAssert = u"QRV_ASSERT";
    static constexpr const char16_t* kParamUser = u"QRV_USER";
    static constexpr const char16_t* kParamPassword = u"QRV_PASSWORD";

    // The environment variable through which the configuration file reaches the loader.
    static constexpr const char* kConfFileEnv = "AR_CONF_FILE";

    // ---- Executables of the family (nothing in this process starts them) -----------------------
    static constexpr const char16_t* kExeEdge = u"PylEdge.exe";
    static constexpr const char16_t* kExeCore = u"PylCore.exe";
    static constexpr const char16_t* kExeMaster = u"PylMaster.exe";
    static constexpr const char16_t* kExeAdmin = u"PylAdmin.exe";
    static constexpr const char16_t* kExeHttpCache = u"PylHttpCache.exe";
    static constexpr const char16_t* kExeHttpd = u"pylhttpd.exe";

    // ---- Fixed names ---------------------------------------------------------------------------
    static constexpr const char16_t* kDefaultRoot = u"_defaultRoot_";   // default adaptor
    static constexpr const char16_t* kDefaultVHost = u"_defaultVHost_"; // default virtual host
    static constexpr const char16_t* kDefaultInstance = u"_definst_";   // default application instance
    static constexpr const char16_t* kRegistry = u"registry";
    static constexpr const char16_t* kRegistryCapital = u"Registry";
    static constexpr const char16_t* kIpcQueueName = u"__QRV__";
    static constexpr const char16_t* kRegistryQueueName = u"__QRV_REGISTRY__";

    // ---- Configuration files -------------------------------------------------------------------
    static constexpr const char16_t* kPylIni = u"pyl.ini";
    static constexpr const char16_t* kUsersXml = u"Users.xml";
    static constexpr const char16_t* kLoggerXml = u"Logger.xml";
    static constexpr const char16_t* kServerXml = u"Server.xml";
    static constexpr const char16_t* kAdaptorXml = u"Adaptor.xml";
    static constexpr const char16_t* kVhostXml = u"Vhost.xml";
    static constexpr const char16_t* kApplicationXml = u"Application.xml";
    static constexpr const char16_t* kHttpCacheXml = u"HttpCache.xml";
    static constexpr const char16_t* kSubstitutionXml = u"Substitution.xml";

    // ---- Periodic-job and thread settings under Server/ResourceLimits --------------------------
    static constexpr const char16_t* kThreadPoolGC = u"ThreadPoolGC";
    static constexpr const char16_t* kMemPoolGC = u"MemPoolGC";
    static constexpr const char16_t* kStringGC = u"StringGC";
    static constexpr const char16_t* kSocketGC = u"SocketGC";
    static constexpr const char16_t* kSSLSessionCacheGC = u"SSLSessionCacheGC";
    static constexpr const char16_t* kApplicationGC = u"ApplicationGC";
    static constexpr const char16_t* kFLVCachePurge = u"FLVCachePurge";
    static constexpr const char16_t* kCoreGC = u"CoreGC";
    static constexpr const char16_t* kCoreExitDelay = u"CoreExitDelay";
    static constexpr const char16_t* kSocketTimeOut = u"SocketTimeOut";
    static constexpr const char16_t* kForceSocketGC = u"ForceSocketGC";
    static constexpr const char16_t* kMinWorkerThreads = u"MinWorkerThreads";
    static constexpr const char16_t* kMaxWorkerThreads = u"MaxWorkerThreads";
    static constexpr const char16_t* kWorkerThreadGCTime = u"WorkerThreadGCTime";
    static constexpr const char16_t* kMinFiberThreads = u"MinFiberThreads";
    // Spelled with a capital I in every configuration of the family.
    static constexpr const char16_t* kMaxFiberThreads = u"MaxFIberThreads";
    static constexpr const char16_t* kFiberThreadGCTime = u"FiberThreadGCTime";
    static constexpr const char16_t* kMinEventQueueThreads = u"MinEventQueueThreads";
    static constexpr const char16_t* kMaxEventQueueThreads = u"MaxEventQueueThreads";
    static constexpr const char16_t* kNumSchedQueues = u"NumSchedQueues";
    static constexpr const char16_t* kEventThreadGCTime = u"EventThreadGCTime";
    static constexpr const char16_t* kCoreTimeout = u"CoreTimeout";
    static constexpr const char16_t* kMaxPending = u"MaxPending";
    static constexpr const char16_t* kBandwidthMonitor = u"BandwidthMonitor";
    static constexpr const char16_t* kFLVCacheSize = u"FLVCacheSize";
    static constexpr const char16_t* kProcVMSizeWarn = u"ProcVMSizeWarn";
    static constexpr const char16_t* kProcVMSizeNominal = u"ProcVMSizeNominal";
    static constexpr const char16_t* kProcVMSizeMonitorInterval = u"ProcVMSizeMonitorInterval";

    // ---- Separators of the core-process keys ---------------------------------------------------
    static constexpr const char16_t* kKeySeparatorColon = u":";
    static constexpr const char16_t* kKeySeparatorBar = u"|";
    static constexpr const char16_t* kKeySeparatorAngle = u">";
    static constexpr const char16_t* kKeySeparatorBarAngle = u"|>";
    static constexpr const char16_t* kKeySeparatorColonBarAngle = u":|>";

    // ---- Scope names, indexed by scope number 0 to 5 -------------------------------------------
    static constexpr int32_t kScopeCount = 6;
    static constexpr const char16_t* kScopeNames[kScopeCount] = {u"0 (unknown)", u"1 (unknown)", u"inst",
                                                                 u"app",         u"vhost",       u"adaptor"};
    static constexpr const char16_t* kScopeNamesPlural[kScopeCount] = {
        u"default", u"clients", u"insts", u"apps", u"vhosts", u"5 (unknown)"};

    // The scope's name (plural or not); null outside 0 to 5.
    static constexpr const char16_t* scopeName(int32_t scope, bool plural)
    {
        if (scope < 0 || scope >= kScopeCount)
            return nullptr;
        return plural ? kScopeNamesPlural[scope] : kScopeNames[scope];
    }
};
