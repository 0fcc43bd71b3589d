// The connection page: one screen per state of the connection flow. The flow
// is reached through the page objects "qtStates" (calls), "qtProperties"
// (what to show, with change signals), "qtStrings" (texts) and "qtWindow".
(function () {
    'use strict';

    var app = angular.module('connectionApp',
        ['ngAnimate', 'ngTouch', 'Connection.services', 'Connection.directives']);

    // Pictures and links of the page live in the program's resources.
    app.config(['$compileProvider', function ($compileProvider) {
        $compileProvider.aHrefSanitizationWhitelist(/^\s*(https?|mailto|qrc):/);
        $compileProvider.imgSrcSanitizationWhitelist(/^\s*(https?|qrc|data:image\/)/);
    }]);

    var TILE_WIDTH = 217;

    // Screens shown as they are named; the device lists, the password and
    // the error screen have their own preparation.
    var PLAIN_SCREENS = [
        'choose-usb-vexid', 'vexid-welcome', 'vexid-login', 'vexid-signin-loaded',
        'vexid-enabling', 'no-paired-devices', 'attach-usb-device', 'device-disconnected',
        'device-connecting', 'device-connected', 'pairing-challenge', 'vexid-troubleshooting'
    ];

    // Error texts of the connect-error screen by error code: [text, detail, tooltip].
    var ERROR_TEXTS = {
        1: ['ErrorConnection'], 2: ['ErrorUsbP2pPairFailed'],
        3: ['ErrorNoInvokeServiceAdvertisement'], 4: ['ErrorPasswordAttemptsExceeded'],
        5: ['ErrorTesselAuthentication'], 6: ['ErrorTesselNotResponding'],
        7: ['ErrorDeviceUnavailable'], 9: ['ErrorTesselPairFailed'],
        10: ['ErrorPairingPassKeyRejected'], 11: ['ErrorPairingTryAgain'],
        13: ['ErrorP2pInternal'], 14: ['ErrorVpnBlocked'], 15: ['ErrorIpv6Disabled'],
        16: ['ErrorIpv6Blocked'],
        17: ['ErrorInfrastructureSip', 'ErrorInfrastructureSipDetail', 'TipSipErrorInfrastructure'],
        18: ['ErrorUnsupported'], 19: ['ErrorInfrastructureKorv'], 20: ['ErrorVpkNotInstalled'],
        21: ['ErrorAllowConnectionsDisabled'], 22: ['ErrorProxyNotResponding'],
        23: ['ErrorVexidNotSignedIn'], 24: ['ErrorDisabledByUser'],
        25: ['ErrorTesselginxNotResponding'], 26: ['ErrorExternalSoftware'], 27: ['Disconnected'],
        28: ['ErrorUpgradeLoom'], 30: ['ErrorWanUnknown'],
        31: ['ErrorWanMessage', 'ErrorWanUnauthorizedDetail'],
        32: ['ErrorWanMessage', 'ErrorWanDestUnavailableDetail', 'TipSipError480'],
        33: ['ErrorWanDeclined2', 'ErrorWanDeclinedDetail', 'TipSipError603'],
        34: ['ErrorWanMessage', 'ErrorWanBusyDetail', 'TipSipError486'],
        35: ['ErrorWanMessage', 'ErrorWanIceDetail', 'TipIceError'],
        36: ['ErrorWanInvite'], 37: ['ErrorAdapterNotFound'],
        38: ['ErrorTesselginxNotRespondingV10_3_1d'], 39: ['ErrorQuickSettingsOff'],
        40: ['ErrorITPolicyDisabled'], 41: ['ErrorAdarpCorpLiableDisabled'], 42: ['ErrorWanMessage']
    };

    // Display strings copied from "qtProperties" when their signal fires.
    var COPIED_TEXTS = {
        signal_LoginStatusChanged: 'loginStatus',
        signal_DeviceFriendlyNameChanged: 'deviceFriendlyName',
        signal_VexidDisplayNameChanged: 'vexidDisplayName',
        signal_VexidEmailChanged: 'vexidEmail',
        signal_LoginPromptChanged: 'loginPrompt',
        signal_ConnectedStringChanged: 'connectedString',
        signal_PairingPromptStringChanged: 'pairingPromptString',
        signal_ChooseDeviceTitleChanged: 'chooseDeviceTitle',
        signal_EditDeviceTitleChanged: 'editDeviceTitle',
        signal_VexidErrorMessageChanged: 'vexidErrorMessage'
    };

    // Flags and codes copied as they are.
    var COPIED_VALUES = {
        signal_PairEnabledChanged: 'isPairEnabled',
        signal_ShowVexidLoginLinkChanged: 'showVexidLoginLink',
        signal_VexidSignedInChanged: 'isVexidSignedIn',
        signal_BackActionCodeChanged: 'backActionCode',
        signal_ForwardActionCodeChanged: 'forwardActionCode',
        signal_PairingCodeChanged: 'pairingCode'
    };

    app.controller('connectionCtrl', ['$scope', '$timeout', '$window', 'tesselDialog',
        'escapeHtml',
        function ($scope, $timeout, $window, tesselDialog, escapeHtml) {
            var states = $window.qtStates;
            var props = $window.qtProperties;
            var strings = $window.qtStrings || {};
            var warningTimer = null;

            $scope.strings = strings;
            // The help button's and the troubleshooting link's addresses, as set.
            $scope.links = {
                help: props && props.helpUrl ? String(props.helpUrl) : '',
                troubleshooting: props && props.troubleshootingUrl ?
                    String(props.troubleshootingUrl) : ''
            };
            $scope.images = {
                usb: 'assets/images/device-usb.svg',
                wifi: 'assets/images/device-wifi.svg'
            };
            $scope.tileWidth = TILE_WIDTH;
            $scope.screen = '';
            $scope.backActionCode = 0;
            $scope.forwardActionCode = 0;
            $scope.isVexidSignedIn = false;
            $scope.isPairEnabled = false;
            $scope.isConnectionError = false;
            $scope.showVexidLoginLink = false;
            $scope.pairingCode = '';
            $scope.text = {};
            $scope.devices = [];
            $scope.deviceCount = 0;
            $scope.password = {text: '', remember: false, disabled: false, hideRememberMe: false,
                               warning: false};
            $scope.list = {position: 0, scrollWidth: 395, screenWidth: 0, fits: 1};
            $scope.editMode = false;
            $scope.deviceImageType = 'usb';

            var locale = $window.qtWindow && $window.qtWindow.locale ? String($window.qtWindow.locale) : '';
            $scope.isRtl = /^(ar|he)/i.test(locale);

            function read(name) {
                var value = props ? props[name] : undefined;
                return value === undefined || value === null ? '' : value;
            }

            function call(method) {
                var args = Array.prototype.slice.call(arguments, 1);
                if (states && typeof states[method] === 'function')
                    states[method].apply(states, args);
            }

            function copyAllTexts() {
                angular.forEach(COPIED_TEXTS, function (property) {
                    $scope.text[property] = read(property);
                });
                $scope.text.vexidEmailString = read('vexidEmailString');
                $scope.text.productVersionInfo = read('productVersionInfo');
                $scope.text.errorString = read('errorString');
                angular.forEach(COPIED_VALUES, function (property) {
                    $scope[property] = read(property);
                });
            }

            // Signals of "qtProperties" reach the page outside its digest: the
            // update is deferred, so a burst is applied in signal order.
            function onSignal(signal, update) {
                if (props && props[signal] && props[signal].connect) {
                    props[signal].connect(function () {
                        $scope.$evalAsync(update);
                    });
                }
            }

            function sizeDeviceList() {
                var count = $scope.devices.length;
                var width = $window.innerWidth;
                if ($scope.screen === 'switch-device') {
                    var visible = Math.min(count, Math.floor((width - 362) / TILE_WIDTH));
                    visible = Math.max(visible, 0);
                    $scope.list.scrollWidth = visible * TILE_WIDTH;
                    $scope.list.screenWidth = $scope.list.scrollWidth + 262;
                } else {
                    $scope.list.scrollWidth = count > 2 ? width - 100 : 395;
                    $scope.list.screenWidth = 0;
                }
                $scope.list.fits = Math.max(1, Math.ceil($scope.list.scrollWidth / TILE_WIDTH));
            }

            function showDeviceList(state) {
                var devices = [];
                try {
                    devices = angular.fromJson(read('availableDevices') || '[]');
                } catch (e) {
                    devices = [];
                }
                if (!angular.isArray(devices))
                    devices = [];
                $scope.devices = devices;
                $scope.deviceCount = devices.length;
                if (state !== 'switch-device' && devices.length === 1) {
                    call('selectDevice', String(devices[0].pin));
                    return;
                }
                $scope.list.position = 0;
                $scope.screen = state;
                $timeout(sizeDeviceList, 5);
            }

            function chooseErrorText() {
                var text = $scope.text;
                if (read('isConnectionError')) {
                    text.errorDetail = '';
                    text.errorTooltip = '';
                    text.actionText = '';
                    text.actionUrl = '';
                    var code = read('errorCode');
                    var aux = read('errorCodeAuxArg');
                    if (code === 29) {
                        if (aux) {
                            text.errorString = strings.ErrorUpgradeDevedazWithUri;
                            text.actionText = strings.ErrorUpgradeDevedazDownloadAction;
                            text.actionUrl = aux;
                        } else {
                            text.errorString = strings.ErrorUpgradeDevedaz;
                        }
                    } else {
                        var entry = ERROR_TEXTS[code] || ['ErrorDeviceUnavailable'];
                        text.errorString = strings[entry[0]];
                        text.errorDetail = entry[1] ? strings[entry[1]] : '';
                        text.errorTooltip = entry[2] ? strings[entry[2]] : '';
                    }
                    $scope.isConnectionError = true;
                } else {
                    text.errorString = strings.ErrorDeviceUnavailable;
                    $scope.isConnectionError = false;
                }
            }

            function changeScreen() {
                var state = String(read('state'));
                $scope.password.text = '';
                $scope.editMode = false;
                $scope.password.hideRememberMe = !!read('hideRememberMe');
                if (state === 'choose-device' || state === 'switch-device') {
                    showDeviceList(state);
                } else if (state === 'password-challenge') {
                    $scope.password.remember = false;
                    $scope.password.disabled = false;
                    $scope.screen = state;
                    $timeout(function () {
                        var field = $window.document.getElementById('password');
                        if (field)
                            field.focus();
                    }, 15);
                } else if (state === 'connect-error') {
                    chooseErrorText();
                    $scope.screen = state;
                } else if (PLAIN_SCREENS.indexOf(state) >= 0) {
                    $scope.screen = state;
                }
            }

            onSignal('signal_StateChanged', changeScreen);
            angular.forEach(COPIED_TEXTS, function (property, signal) {
                onSignal(signal, function () {
                    $scope.text[property] = read(property);
                    if (property === 'vexidEmail')
                        $scope.text.vexidEmailString = read('vexidEmailString');
                });
            });
            angular.forEach(COPIED_VALUES, function (property, signal) {
                onSignal(signal, function () {
                    $scope[property] = read(property);
                });
            });
            onSignal('signal_PasswordWarningChanged', function () {
                if (!read('isPasswordWarning'))
                    return;
                $scope.text.errorString = strings.LabelStatusPasswordInvalid;
                $scope.password.warning = true;
                if (warningTimer)
                    $timeout.cancel(warningTimer);
                warningTimer = $timeout(function () {
                    $scope.password.warning = false;
                    warningTimer = null;
                }, 1500);
            });
            onSignal('signal_WarningCodeChanged', function () {
                if ($window.console)
                    $window.console.log('warning code: ' + read('warningCode'));
            });
            onSignal('signal_ErrorCodeChanged', function () {
                $scope.text.errorString = read('errorString');
            });
            onSignal('signal_TransportCodeChanged', function () {
                $scope.deviceImageType = read('transportCode') === 2 ? 'usb' : 'wifi';
            });
            onSignal('signal_AvailableDevicesChanged', function () {
                if ($scope.screen === 'switch-device')
                    showDeviceList('switch-device');
            });

            copyAllTexts();

            // Calls of the flow.
            $scope.connectViaUsb = function () { call('connectViaUsb'); };
            $scope.connectViaWifi = function () { call('connectViaWifi'); };
            $scope.vexidSignIn = function (useExisting) { call('vexidSignIn', !!useExisting); };
            $scope.vexidSkip = function () { call('vexidSkip'); };
            $scope.selectDevice = function (pin) { call('selectDevice', String(pin)); };
            $scope.switchDevices = function (startOver) { call('switchDevices', !!startOver); };
            $scope.retryConnect = function () { call('retryConnect'); };
            $scope.cancel = function () { call('cancel'); };
            $scope.pair = function (accepted) { call('pair', !!accepted); };

            $scope.submitPassword = function () {
                if ($scope.password.disabled)
                    return;
                $scope.password.disabled = true;
                call('submit', $scope.password.text || '', !!$scope.password.remember);
            };
            $scope.onPasswordKey = function (event) {
                if (event.keyCode === 13 || event.keyCode === 3)
                    $scope.submitPassword();
            };
            $scope.onKeyDown = function (event) {
                if (event.keyCode === 27)
                    tesselDialog.close();
            };

            $scope.confirmForget = function (device) {
                tesselDialog.open({
                    title: strings.ForgetDialogConfirmTitle,
                    label: strings.ForgetDialogConfirmLabel,
                    // The name comes from the phone: shown as text.
                    content: escapeHtml(device.name),
                    buttons: [
                        {text: 'Yes', callback: function () { call('forget', String(device.pin)); }},
                        {text: 'No'}
                    ]
                });
            };
            $scope.confirmVexidSignIn = function () {
                tesselDialog.open({
                    title: strings.VexidDialogConfirmTitle,
                    label: strings.VexidDialogConfirmLabel,
                    buttons: [
                        {text: 'Yes', callback: function () { call('vexidSignIn', false); }},
                        {text: 'No'}
                    ]
                });
            };

            $scope.toggleEditMode = function () {
                $scope.editMode = !$scope.editMode;
            };

            $scope.scrollDevices = function (direction) {
                var last = Math.max(0, $scope.devices.length - $scope.list.fits);
                var next = $scope.list.position + direction;
                $scope.list.position = Math.min(Math.max(next, 0), last);
            };

            angular.element($window).on('resize', function () {
                $scope.$evalAsync(function () {
                    var fitted = $scope.list.fits;
                    sizeDeviceList();
                    var more = $scope.list.fits - fitted;
                    if (more > 0)
                        $scope.list.position = Math.max(0, $scope.list.position - more);
                });
            });

            $timeout(function () { call('start'); }, 250);
        }]);
})();
