// The work browser's link through the phone's proxy: answers the proxy's
// authentication with the credentials of proxy_settings.js, and shows on the
// toolbar button whether the link works, failed to authenticate or waits for
// the work space to be unlocked in Tessel.

var ConnectionState = {
    NONE: 0,
    CONNECTED: 1,
    AUTH_FAILED: 2,
    WORKSPACE_LOCKED: 3
};

var connectionState = ConnectionState.NONE;
var NATIVE_HOST = "com.vantor.tessel";

function setConnectionState(state) {
    if (state === connectionState) {
        return;
    }
    connectionState = state;
    var connected = state === ConnectionState.CONNECTED;
    chrome.browserAction.setIcon({
        path: connected ? "workbrowser-success.png" : "workbrowser-failure.png"
    });
    chrome.browserAction.setPopup({
        popup: connected ? "popup_success.html" : "popup_failure.html"
    });
    var title;
    if (connected) {
        title = chrome.i18n.getMessage("popupTitleSuccess");
    } else {
        var reason = "errorUnknown";
        if (state === ConnectionState.AUTH_FAILED) {
            reason = "errorAuth";
        } else if (state === ConnectionState.WORKSPACE_LOCKED) {
            reason = "errorWorkspaceLocked";
        }
        title = chrome.i18n.getMessage("popupTitleError", [chrome.i18n.getMessage(reason)]);
    }
    chrome.browserAction.setTitle({title: title});
    if (state === ConnectionState.WORKSPACE_LOCKED) {
        alert(chrome.i18n.getMessage("alertWorkspaceLocked"));
    }
}

// Asks Tessel's host whether the work space is unlocked. After an error a
// locked work space explains it; after a success an unlocked one confirms it.
function checkWorkspace(afterError) {
    chrome.runtime.sendNativeMessage(NATIVE_HOST, {tessel: "workspaceUnlocked"}, function (reply) {
        if (chrome.runtime.lastError || !reply || !reply.hasOwnProperty("workspaceUnlocked")) {
            return;
        }
        var locked = reply.workspaceUnlocked === "0";
        if (afterError) {
            if (locked) {
                setConnectionState(ConnectionState.WORKSPACE_LOCKED);
            }
        } else if (!locked) {
            setConnectionState(ConnectionState.CONNECTED);
        }
    });
}

chrome.webRequest.onAuthRequired.addListener(function (details) {
    if (!details.isProxy || !details.challenger || details.challenger.host !== proxy_ip) {
        return {};
    }
    if (authRequests[details.requestId]) {
        // The credentials were refused: the browser asks the user.
        setConnectionState(ConnectionState.AUTH_FAILED);
        return {};
    }
    authRequests[details.requestId] = true;
    return {authCredentials: {username: proxy_user, password: proxy_pass}};
}, {urls: ["<all_urls>"]}, ["blocking"]);

chrome.webRequest.onCompleted.addListener(function (details) {
    delete authRequests[details.requestId];
    if (connectionState === ConnectionState.NONE ||
        connectionState === ConnectionState.WORKSPACE_LOCKED) {
        checkWorkspace(false);
    }
}, {urls: ["<all_urls>"]});

chrome.webRequest.onErrorOccurred.addListener(function (details) {
    delete authRequests[details.requestId];
    if (details.error === "net::ERR_EMPTY_RESPONSE" &&
        connectionState !== ConnectionState.AUTH_FAILED &&
        connectionState !== ConnectionState.WORKSPACE_LOCKED) {
        checkWorkspace(true);
    }
}, {urls: ["<all_urls>"]});

chrome.proxy.settings.set({
    value: {
        mode: "fixed_servers",
        rules: {singleProxy: {host: proxy_ip, port: proxy_port}}
    },
    scope: "regular"
});

var proxyErrorHandler = new ProxyErrorHandler();
