// Keeps the last proxy error the browser reported and answers the pop-up's
// questions about it.
function ProxyErrorHandler() {
    var self = this;
    self.lastError = null;

    chrome.proxy.onProxyError.addListener(function (details) {
        self.lastError = JSON.stringify(details);
        checkWorkspace(true);
    });

    chrome.runtime.onMessage.addListener(function (request, sender, sendResponse) {
        if (!request) {
            return;
        }
        if (request.type === "getError") {
            sendResponse({result: self.lastError});
        } else if (request.type === "clearError") {
            chrome.browserAction.setBadgeText({text: ""});
            self.lastError = null;
            sendResponse({result: true});
        }
    });
}
