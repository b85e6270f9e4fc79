<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>TAboutForm</name>
    <message>
        <source>&lt;h1&gt;Tervane - Host&lt;/h1&gt;</source>
        <translation>&lt;h1&gt;Tervane - Host&lt;/h1&gt;</translation>
    </message>
    <message>
        <source>About Tervane: Host</source>
        <translation>About Tervane: Host</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Feedback</translation>
    </message>
</context>
<context>
    <name>TLicAgreement</name>
    <message>
        <source>License agreement</source>
        <translation>License agreement</translation>
    </message>
</context>
<context>
    <name>TfmAddEditUserPwd</name>
    <message>
        <source>Dialog</source>
        <translation>Tervane Host - Configuration</translation>
    </message>
</context>
<context>
    <name>TfmSecUsers</name>
    <message>
        <source>Dialog</source>
        <translation>Tervane Host - Configuration</translation>
    </message>
</context>
<context>
    <name>TfmSettings</name>
    <message>
        <source>Dialog</source>
        <translation>Tervane Host - Configuration</translation>
    </message>
    <message>
        <source>&lt;h1&gt;Kolvo - Host&lt;/h1&gt;</source>
        <translation>&lt;h1&gt;Tervane - Host&lt;/h1&gt;</translation>
    </message>
</context>
</TS>
