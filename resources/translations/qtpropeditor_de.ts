<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>QtPropertyEditor</name>
    <message><source>Property</source><translation>Eigenschaft</translation></message>
    <message><source>Value</source><translation>Wert</translation></message>
    <message><source>True</source><translation>Wahr</translation></message>
    <message><source>False</source><translation>Falsch</translation></message>
    <message><source>Reset</source><translation>Zurücksetzen</translation></message>
</context>
</TS>
