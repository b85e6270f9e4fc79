<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>TAboutForm</name>
    <message>
        <source>&lt;h1&gt;Tervane - Host&lt;/h1&gt;</source>
        <translation>&lt;h1&gt;Kolvo - Host&lt;/h1&gt;</translation>
    </message>
    <message>
        <source>About Tervane: Host</source>
        <translation>About Kolvo: Host</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Feedback</translation>
    </message>
    <message>
        <source>Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;a href="https://tervane.invalid/feedback"&gt;tervane.invalid/feedback&lt;/a&gt;</source>
        <translation>&lt;a href="https://kolvo.invalid/feedback"&gt;kolvo.invalid/feedback&lt;/a&gt;</translation>
    </message>
    <message>
        <source>Rights</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TNotificationPanel</name>
    <message>
        <source>&lt;h3&gt;Tervane&lt;/h3&gt;</source>
        <translation>&lt;h3&gt;Колво Хост&lt;/h3&gt;</translation>
    </message>
    <message>
        <source>Tervane - Agent</source>
        <translation>Kolvo Agent</translation>
    </message>
    <message>
        <source>&lt;a href="https://tervane.invalid/"&gt;tervane.invalid&lt;/a&gt;</source>
        <translation>&lt;a href="https://kolvo.invalid/"&gt;kolvo.invalid&lt;/a&gt;</translation>
    </message>
</context>
<context>
    <name>TfmAddEditUserPwd</name>
    <message>
        <source>Dialog</source>
        <translation>Kolvo Host - Configuration</translation>
    </message>
</context>
<context>
    <name>TfmMacSystemPermissions</name>
    <message>
        <source>&lt;h1&gt;Set up permissions for Tervane&lt;/h&gt;</source>
        <translation>Set up permissions for Kolvo</translation>
    </message>
    <message>
        <source>In recent versions of macOS, you need to manually grant permissions for remote control apps. To ensure Tervane functions correctly, please follow the steps below:</source>
        <translation>In recent versions of macOS, you need to manually grant permissions for remote control apps. To ensure Kolvo functions correctly, please follow the steps below:</translation>
    </message>
    <message>
        <source>System permissions for Tervane</source>
        <translation>System permissions for Kolvo</translation>
    </message>
    <message>
        <source>You can access this window later by clicking on the Host icon in the menu bar and selecting System access. </source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TfmSecUsers</name>
    <message>
        <source>Dialog</source>
        <translation>Kolvo Host - Configuration</translation>
    </message>
</context>
<context>
    <name>TfmSettings</name>
    <message>
        <source>&lt;h1&gt;Kolvo - Host&lt;/h1&gt;</source>
        <translation>&lt;h1&gt;Kolvo - Host&lt;/h1&gt;</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation>Kolvo Host - Configuration</translation>
    </message>
</context>
</TS>
