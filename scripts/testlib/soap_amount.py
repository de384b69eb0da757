"""The WSDL of the project's SOAP test template (http/web/templates/en/soap-amount.action): one
operation, GetAmount, over SOAP 1.1 at {base}/svc and SOAP 1.2 at {base}/soap-amount, both with the
action "soap-amount"; the template answers the Amount it was sent.

    WSDL.format(ns=NS, base="http://127.0.0.1:8080")
"""

NS = "urn:zaruvevu:test:amount"

WSDL = """<?xml version="1.0" encoding="utf-8"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/" xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="{ns}" targetNamespace="{ns}">
  <types>
    <xsd:schema targetNamespace="{ns}" elementFormDefault="qualified">
      <xsd:element name="Amount" type="xsd:int"/>
      <xsd:element name="AmountResult"><xsd:complexType><xsd:sequence>
        <xsd:element name="Amount" type="xsd:int"/></xsd:sequence></xsd:complexType></xsd:element>
    </xsd:schema>
  </types>
  <message name="GetAmountRequest"><part name="Amount" element="tns:Amount"/></message>
  <message name="GetAmountResponse"><part name="AmountResult" element="tns:AmountResult"/></message>
  <portType name="AmountPortType">
    <operation name="GetAmount"><input message="tns:GetAmountRequest"/><output message="tns:GetAmountResponse"/></operation>
  </portType>
  <binding name="Amount11" type="tns:AmountPortType">
    <soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="GetAmount"><soap:operation soapAction="soap-amount"/>
      <input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation>
  </binding>
  <binding name="Amount12" type="tns:AmountPortType">
    <soap12:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="GetAmount"><soap12:operation soapAction="soap-amount"/>
      <input><soap12:body use="literal"/></input><output><soap12:body use="literal"/></output></operation>
  </binding>
  <service name="AmountService">
    <port name="Amount11" binding="tns:Amount11"><soap:address location="{base}/svc"/></port>
    <port name="Amount12" binding="tns:Amount12"><soap12:address location="{base}/soap-amount"/></port>
  </service>
</definitions>
"""
